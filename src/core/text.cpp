/*
 * Walks text one UTF-8 character at a time, or byte by byte where only ASCII matters, to trim,
 * split, count, cut, repair and compare it. utf8_next is the decoder that the Unicode-aware
 * functions loop over: they pass it a byte position, which it moves past what it read whether or
 * not the bytes were valid, so these loops end on damaged input too. The trimming and splitting
 * functions return views into the caller's text, which must outlive them; the functions that build
 * or change text return new strings. Nothing is shared between calls.
 */
#include "core/text.h"

#include <algorithm>

namespace korvel {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Needs pos < s.size(), since the first byte is read unchecked. The lead byte gives the length and
// the top bits of cp, and each continuation byte adds six more: E2 82 AC goes 0x2, 0x82, 0x20AC.
std::optional<char32_t> utf8_next(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length; a lower result is an overlong form, such as C0
  // 80 for 0.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++pos; return std::nullopt; }
  if (pos + len > s.size()) { ++pos; return std::nullopt; }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) { ++pos; return std::nullopt; }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Stepping one byte, not len, lets decoding resume inside the rejected sequence: ED A0 80 (a
  // surrogate) is reported as three invalid bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++pos; return std::nullopt; }
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ASCII, most of every text, without a call per byte.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!utf8_next(s, pos)) return false;
  }
  return true;
}

// Does not check c: a surrogate or a value above 0x10FFFF would be written as bytes that utf8_next
// rejects.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    // Tests whether a value is present, not the value itself, so a NUL character is kept.
    if (auto cp = utf8_next(s, pos)) {
      out.append(s.substr(start, pos - start));
    } else {
      append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

std::string_view without_byte_order_mark(std::string_view s) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (s.starts_with(kByteOrderMark)) s.remove_prefix(kByteOrderMark.size());
  return s;
}

std::string utf8_bytes_shown(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    if (utf8_next(s, pos)) {
      out.append(s.substr(start, pos - start));
      continue;
    }
    // On failure pos moved exactly one byte, so s[start] is the only byte to show: 0xFF becomes
    // \xff.
    const auto byte = static_cast<unsigned char>(s[start]);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    utf8_next(s, pos);
    ++n;
  }
  return n;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t pos = begin;
    auto cp = utf8_next(s, pos);
    if (!cp || !is_unicode_space(*cp)) break;
    begin = pos;
  }
  // For text that is all white space begin is already s.size(), so the loop below is skipped and
  // the result is empty.
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    auto cp = utf8_next(s, pos);
    // The character must end exactly at end: in the bytes 20 80 the step back lands on the blank,
    // but the stray 80 after it stops the trim.
    if (!cp || pos != end || !is_unicode_space(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  // Without this return, substr would throw for empty or all-blank text.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold_ascii(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_one_of(std::string_view word, std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

bool contains_text(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool contains_any_of(std::string_view text, std::span<const std::string_view> parts) {
  for (std::string_view part : parts) {
    if (contains_text(text, part)) return true;
  }
  return false;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap around for a suffix longer than
  // s.
  return s.size() >= suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

std::string truncate_chars(std::string_view s, std::uint64_t n) {
  std::size_t pos = 0;
  std::uint64_t count = 0;
  while (pos < s.size() && count < n) {
    utf8_next(s, pos);
    ++count;
  }
  return std::string(s.substr(0, pos));
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  // npos means that no word is open. For " ab c" a word opens at 1, closes at 3 as "ab", and
  // another opens at 4.
  std::size_t word_start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t here = pos;
    const auto c = utf8_next(s, pos);
    const bool space = c && is_unicode_space(*c);
    if (space && word_start != std::string_view::npos) {
      words.push_back(s.substr(word_start, here - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace korvel
