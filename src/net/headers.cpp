#include "net/headers.h"

#include "core/text.h"

namespace korvel {
namespace {

bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
}  // namespace

HeaderTextMap browser_user_agent_headers(const HeaderTextMap& extra) {
  HeaderTextMap out;
  out.reserve(extra.size() + 2);
  out.emplace("User-Agent", std::string(kBrowserUserAgent));
  out.emplace("Accept-Encoding", "identity");
  for (const auto& [name, value] : extra) out[name] = value;
  return out;
}

std::optional<std::string> digest_from_etag(std::string_view text) {
  constexpr std::size_t kLen = 64;
  if (text.size() < kLen) return std::nullopt;
  for (std::size_t start = 0; start + kLen <= text.size(); ++start) {
    bool all_hex = true;
    for (std::size_t i = start; i < start + kLen; ++i) {
      if (hex_digit_value(text[i]) < 0) {
        all_hex = false;
        start = i;  // no window containing this byte can pass
        break;
      }
    }
    if (!all_hex) continue;
    if (start > 0 && is_word_byte(text[start - 1])) continue;
    if (start + kLen < text.size() && is_word_byte(text[start + kLen])) continue;
    return ascii_lower(text.substr(start, kLen));
  }
  return std::nullopt;
}

std::optional<std::string> etag_digest(const HeaderTextMap& headers) {
  for (const char* name : {"x-linked-etag", "etag", "x-checksum-sha256"}) {
    auto it = headers.find(name);
    if (it == headers.end()) continue;
    if (auto d = digest_from_etag(it->second)) return d;
  }
  return std::nullopt;
}

}  // namespace korvel
