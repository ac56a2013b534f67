#include "net/headers.h"

#include "core/text.h"
#include "core/filename.h"
#include "engine/request.h"    // is_valid_header_name, is_valid_header_value

namespace korvel {
namespace {

constinit LazyRegex kFilenameStar(
    R"re((?i)filename\*\s*=\s*([A-Za-z0-9_\-]+)?'[^']*'(?:"([^"]+)"|([^;\s]+)))re",
    "filename* regex must compile");
constinit LazyRegex kFilename(R"re((?i)filename\s*=\s*(?:"([^"]+)"|'([^']+)'|([^;\s]+)))re",
                              "filename regex must compile");
constinit LazyRegex kContentRange(R"re((?i)bytes\s+(?:[0-9]+-[0-9]+|\*)/([0-9]+))re",
                                  "content-range regex must compile");

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool is_visible_ascii_or_tab(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// Decode, keep the last "/" piece, make it safe; nullopt for an empty piece.
std::optional<std::string> filename_from_raw(std::string_view raw) {
  std::string decoded = percent_decode(raw);
  std::string_view piece = trim_unicode(decoded);
  if (auto slash = piece.rfind('/'); slash != std::string_view::npos) piece.remove_prefix(slash + 1);
  if (piece.empty()) return std::nullopt;
  return sanitize_filename(piece);
}

}  // namespace

const Regex& filename_star_regex() { return kFilenameStar.get(); }
const Regex& filename_regex() { return kFilename.get(); }
const Regex& content_range_regex() { return kContentRange.get(); }

HeaderMap request_header_map(const HeaderTextMap& headers) {
  HeaderMap out;
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) continue;
    out.set(name, value);
  }
  return out;
}

HeaderTextMap header_text_map(const HeaderMap& response_headers) {
  HeaderTextMap out;
  out.reserve(response_headers.size());
  for (const auto& [name, value] : response_headers.entries()) {
    out[ascii_lower(name)] = is_visible_ascii_or_tab(value) ? value : std::string();
  }
  return out;
}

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
      if (!is_hex(text[i])) {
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

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return utf8_lossy(bytes);
}

std::optional<std::string> content_disposition_filename(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  const std::string& v = *value;
  if (auto m = filename_star_regex().search(v)) {
    auto raw = m->group(2) ? m->group(2) : m->group(3);
    std::string_view trimmed = raw ? trim_unicode(*raw) : std::string_view();
    if (!trimmed.empty()) {
      if (auto name = filename_from_raw(trimmed)) return name;
    }
  }
  if (auto m = filename_regex().search(v)) {
    std::optional<std::string_view> raw = m->group(1);
    if (!raw) raw = m->group(2);
    if (!raw) raw = m->group(3);
    std::string_view trimmed = raw ? trim_unicode(*raw) : std::string_view();
    if (!trimmed.empty()) return filename_from_raw(trimmed);
  }
  return std::nullopt;
}

}  // namespace korvel
