// Small text helpers shared by every layer: Unicode-aware trimming, ASCII case
// folding, UTF-8 decoding and character-safe truncation. None of these fail;
// invalid UTF-8 is treated byte by byte where noted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// True for the code points of Unicode's White_Space property.
bool is_unicode_space(char32_t c);
// Trims Unicode white space from both ends (invalid UTF-8 is never trimmed).
std::string_view trim_unicode(std::string_view s);
// The words of s between runs of Unicode white space (invalid UTF-8 bytes are
// word characters).
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);
// Trims ASCII white space (tab, LF, VT, FF, CR, blank) from both ends.
std::string_view trim_ascii(std::string_view s);
// An ASCII capital letter as its small letter; every other byte unchanged.
constexpr char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Copy with only A-Z folded to a-z.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Equality with only ASCII letters folded.
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix);
// The value of one hexadecimal digit (either case), or -1 for any other byte.
int hex_digit_value(char c);
// ASCII classes only: no locale, no other bytes.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Whether `word` equals one of `words` (bytes compared).
bool is_one_of(std::string_view word, std::span<const std::string_view> words);
// Whether `text` contains `part`, or one of `parts`, anywhere (bytes compared).
bool contains_text(std::string_view text, std::string_view part);
bool contains_any_of(std::string_view text, std::span<const std::string_view> parts);

// Decodes one UTF-8 scalar at s[pos]; returns the code point and advances pos.
// Invalid sequences yield nullopt and advance pos by one byte.
std::optional<char32_t> utf8_next(std::string_view s, std::size_t& pos);
// Whether the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view s);
// The text without a leading UTF-8 byte-order mark, which some editors put at
// the start of a file and which is no part of its first line.
std::string_view without_byte_order_mark(std::string_view s);
// Shows each byte of an invalid UTF-8 sequence as \xHH (lower-case hex), so
// that texts differing only there are told apart; valid text is unchanged.
std::string utf8_bytes_shown(std::string_view s);
// Number of Unicode scalar values (invalid bytes count one each).
std::size_t utf8_length(std::string_view s);

// The first n characters of s (never splitting a character), or all of s.
std::string truncate_chars(std::string_view s, std::uint64_t n);

}  // namespace korvel
