/*
 * Reads JSON text front to back through one cursor, pos_, without building a tree. The typed reads
 * call peek(), which skips blanks and tells the kind from one character, and then consume the
 * value; containers are walked by a begin call and then next_key() or next_element() until it
 * reports the end, with exactly one value read or skipped after each key or element it announces.
 * Objects and arrays share depth_ and first_entry_. Syntax and type errors end in fail(), which
 * computes the position from pos_, so where the cursor stands at a failure is part of the message.
 */
#include "engine/json_pull.h"

#include <algorithm>

#include "core/outside_json.h"
#include "core/text.h"

namespace korvel {

void JsonPull::fail(std::string_view message) const {
  const std::string_view done = text_.substr(0, pos_);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(done.begin(), done.end(), '\n'));
  const auto nl = done.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? pos_ : pos_ - nl - 1;
  throw JsonPullError(std::string(message) + " at line " + std::to_string(line) + " column " +
                      std::to_string(column));
}

void JsonPull::skip_blanks() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

char JsonPull::next_char() {
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  return text_[pos_++];
}

// Moves past blanks but leaves the value itself unread, so it can be called repeatedly. A first
// letter is enough to choose Bool or Null; the rest of the word is checked when the value is
// consumed.
JsonKind JsonPull::peek() {
  skip_blanks();
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  const char c = text_[pos_];
  switch (c) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't':
    case 'f': return JsonKind::Bool;
    case 'n': return JsonKind::Null;
    default:
      if (c == '-' || is_ascii_digit(c)) return JsonKind::Number;
  }
  // Steps over the offending byte first, so that the reported column includes it; the other
  // `++pos_` before a fail() serve the same end.
  ++pos_;
  fail("expected value");
}

// Checks just the letters of `word`: in "truex" the "x" stays unread and makes the next structural
// call fail.
void JsonPull::expect_literal(std::string_view word) {
  for (char w : word) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_] != w) {
      ++pos_;
      fail("expected ident");
    }
    ++pos_;
  }
}

bool JsonPull::read_bool() {
  if (peek() != JsonKind::Bool) fail_type("a boolean");
  if (text_[pos_] == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

void JsonPull::read_null() {
  if (peek() != JsonKind::Null) fail_type("null");
  expect_literal("null");
}

// Expects the cursor on the number's first character, as peek() leaves it, and returns the text
// unconverted. The grammar is JSON's: digits are required after "." and after the exponent sign.
std::string JsonPull::number_text() {
  const std::size_t begin = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  // A leading zero ends the integer part, so "012" yields "0" and leaves "12" for the following
  // call to reject.
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (is_ascii_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
  } else {
    ++pos_;
    fail("invalid number");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size() || !is_ascii_digit(text_[pos_])) fail("invalid number");
    while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_ascii_digit(text_[pos_])) fail("invalid number");
    while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
  }
  return std::string(text_.substr(begin, pos_ - begin));
}

std::uint64_t JsonPull::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (peek() != JsonKind::Number) fail_type(expected);
  const std::string num = number_text();
  // Decided by spelling, not by value: "1.0" and "1e3" are refused although they are whole
  // numbers.
  const bool integral = num.find_first_of(".eE") == std::string::npos;
  if (!integral) fail("invalid type: floating point `" + num + "`, expected " + std::string(expected));
  if (num.front() == '-') {
    // Minus zero is the one negative spelling accepted.
    if (num == "-0") return 0;
    fail("invalid value: integer `" + num + "`, expected " + std::string(expected));
  }
  std::uint64_t v = 0;
  for (char c : num) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while for 6 the bound drops
    // to 1844674407370955160 and the read fails.
    if (v > (UINT64_MAX - d) / 10) fail("number out of range");
    v = v * 10 + d;
  }
  if (v > max) fail("invalid value: integer `" + num + "`, expected " + std::string(expected));
  return v;
}

// Reads exactly four digits, high one first, in either case: "00e9" gives 0xE9.
std::uint32_t JsonPull::read_hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = next_char();
    int d = -1;
    if (is_ascii_digit(c)) d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) fail("invalid escape");
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Runs with the backslash already consumed, and appends the decoded character to `out` as UTF-8.
void JsonPull::append_escape(std::string& out) {
  const char c = next_char();
  switch (c) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: fail("invalid escape");
  }
  std::uint32_t cp = read_hex4();
  // A low surrogate is valid only as the second half of a pair, so one that comes first is
  // refused.
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (next_char() != '\\' || next_char() != 'u') fail("unexpected end of hex escape");
    const std::uint32_t low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
    // Each half carries ten bits above 0x10000: D83D followed by DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, static_cast<char32_t>(cp));
}

std::string JsonPull::read_string() {
  if (peek() != JsonKind::String) fail_type("a string");
  ++pos_;
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') break;
    if (c == '\\') {
      append_escape(out);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      out.push_back(c);
    }
  }
  // Checked once over the whole string, since raw multi-byte sequences are copied a byte at a
  // time.
  if (!is_valid_utf8(out)) fail("invalid unicode code point");
  return out;
}

void JsonPull::begin_object() {
  if (peek() != JsonKind::Object) fail_type("a map");
  ++pos_;
  // depth_ counts the containers open now, of both kinds, and falls again at each close. Exactly
  // kMaxJsonDepth levels are allowed, which also bounds the recursion of skip_value().
  if (++depth_ > kMaxJsonDepth) fail("recursion limit exceeded");
  first_entry_ = true;
}

// Leaves the cursor just after the colon, so the caller must consume the value before asking
// again. Repeated keys are returned like others; detecting them is up to the caller.
std::optional<std::string> JsonPull::next_key() {
  skip_blanks();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    // One flag serves all levels because a container that closes is itself an entry of its parent,
    // so the parent's next entry needs a comma.
    first_entry_ = false;
    return std::nullopt;
  }
  if (!first_entry_) {
    if (text_[pos_] != ',') {
      ++pos_;
      fail("expected `,` or `}`");
    }
    ++pos_;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '}') fail("trailing comma");
  }
  first_entry_ = false;
  skip_blanks();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != '"') {
    ++pos_;
    fail("key must be a string");
  }
  std::string key = read_string();
  skip_blanks();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_++] != ':') fail("expected `:`");
  return key;
}

void JsonPull::begin_array() {
  if (peek() != JsonKind::Array) fail_type("a sequence");
  ++pos_;
  if (++depth_ > kMaxJsonDepth) fail("recursion limit exceeded");
  first_entry_ = true;
}

// Says only that the array has not ended. For "[,1]" it returns true, and the read that follows
// fails with "expected value".
bool JsonPull::next_element() {
  skip_blanks();
  if (pos_ >= text_.size()) fail("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_entry_ = false;
    return false;
  }
  if (!first_entry_) {
    if (text_[pos_] != ',') {
      ++pos_;
      fail("expected `,` or `]`");
    }
    ++pos_;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == ']') fail("trailing comma");
  }
  first_entry_ = false;
  return true;
}

// Goes through the same readers as ordinary use, so skipped content must be well formed too;
// strings are decoded and then dropped.
void JsonPull::skip_value() {
  switch (peek()) {
    case JsonKind::Object:
      begin_object();
      while (next_key()) skip_value();
      return;
    case JsonKind::Array:
      begin_array();
      while (next_element()) skip_value();
      return;
    case JsonKind::String: (void)read_string(); return;
    case JsonKind::Number: (void)number_text(); return;
    case JsonKind::Bool: (void)read_bool(); return;
    case JsonKind::Null: read_null(); return;
  }
}

void JsonPull::expect_end() {
  skip_blanks();
  if (pos_ < text_.size()) {
    ++pos_;
    fail("trailing characters");
  }
}

// Scalars are consumed so that their value can be quoted, which puts the reported position after
// them; for a map or sequence it stays before the bracket. A malformed scalar throws its own
// syntax error instead.
std::string JsonPull::describe_next() {
  switch (peek()) {
    case JsonKind::Object: return "map";
    case JsonKind::Array: return "sequence";
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return read_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::String: return "string \"" + read_string() + "\"";
    case JsonKind::Number: {
      const std::string num = number_text();
      const bool integral = num.find_first_of(".eE") == std::string::npos;
      return (integral ? "integer `" : "floating point `") + num + "`";
    }
  }
  return "value";
}

void JsonPull::fail_type(std::string_view expected) {
  const std::string what = describe_next();
  fail("invalid type: " + what + ", expected " + std::string(expected));
}

}  // namespace korvel
