/*
 * Maps algorithm names back to their enum values by scanning the fixed table, and converts digests
 * between bytes and hexadecimal text. The text form of a hash joins the two, using the same short
 * word the lookup accepts.
 */
#include "engine/hash.h"

#include "core/text.h"

namespace korvel {

std::optional<HashAlgo> hash_algo_from_short_word(std::string_view word) {
  for (HashAlgo a : kHashAlgos) {
    if (short_word(a) == word) return a;
  }
  return std::nullopt;
}

std::optional<HashAlgo> hash_algo_from_json_name(std::string_view name) {
  for (HashAlgo a : kHashAlgos) {
    if (json_name(a) == name) return a;
  }
  return std::nullopt;
}

std::string remove_dashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high four bits come first: 0xa7 gives 10, then 7, so "a7".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // Pairs need an even length; empty text passes and decodes to an empty vector, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    // Must precede the shift, since a negative value marks a non-digit.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string format_hash(const Hash& h) {
  std::string out(short_word(h.algo));
  out.push_back(':');
  out += to_hex(h.value);
  return out;
}

}  // namespace korvel
