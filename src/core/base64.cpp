/*
 * Converts between bytes and Base64 text in groups of four digits, each group packed into a 24-bit
 * number that holds up to three bytes. The decoder rejects non-canonical text instead of repairing
 * it, so each byte sequence has exactly one accepted text, the one the encoder writes.
 */
#include "core/base64.h"

namespace korvel {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digit_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Also the result for '=', which is how padding outside its proper place gets rejected.
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pads = 0;
    if (last) {
      // Padding is recognised only in the last group; "QQ=Q" leaves pads at 0 and fails on its
      // '='.
      if (text[i + 3] == '=') pads = text[i + 2] == '=' ? 2 : 1;
    }
    int v[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 4 - pads; ++k) {
      v[k] = digit_value(text[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pads == 2) {
      // "QQ==" packs to 0x410000 and gives the byte 0x41, while "QR==" packs to 0x411000 and is
      // rejected.
      if ((n & 0xffff) != 0) return std::nullopt;  // non-zero unused bits
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pads == 1) {
      if ((n & 0xff) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need 8 characters.
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t n = size - i < 3 ? size - i : 3;
    std::uint32_t w = static_cast<std::uint32_t>(data[i]) << 16;
    if (n > 1) w |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (n > 2) w |= data[i + 2];
    out.push_back(kAlphabet[(w >> 18) & 63]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(w >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[w & 63] : '=');
  }
  return out;
}

}  // namespace korvel
