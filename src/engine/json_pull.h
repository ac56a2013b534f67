// A strict pull reader for JSON text, used where the content must be checked
// value by value as it is read: duplicate keys, exact type and range rules,
// and error texts that end with " at line {} column {}".
//
// Error conventions: every failure throws JsonPullError, whose what() is the
// complete message with the position; callers catch it at their own edge and
// never let it cross a module boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel {

class JsonPullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class JsonKind : std::uint8_t { Object, Array, String, Number, Bool, Null };

class JsonPull {
 public:
  explicit JsonPull(std::string_view text) : text_(text) {}

  // Kind of the next value (after blanks); a syntax error when none starts here.
  JsonKind peek();
  bool peek_is_null() { return peek() == JsonKind::Null; }

  std::string read_string();
  bool read_bool();
  void read_null();
  // An unsigned integer that fits `max`; `expected` names the type in errors ("u64").
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  // Skips one value of any kind.
  void skip_value();

  // Objects: begin_object() consumes "{"; next_key() gives each key in turn
  // (having consumed its ":") and nullopt once "}" is consumed.
  void begin_object();
  std::optional<std::string> next_key();
  // Arrays: begin_array() consumes "["; next_element() is true while another
  // element follows (its comma consumed) and false once "]" is consumed.
  void begin_array();
  bool next_element();

  // Fails unless only blanks remain.
  void expect_end();

  // Throws `message` with the current position appended.
  [[noreturn]] void fail(std::string_view message) const;
  // "invalid type: {what the next value is}, expected {expected}"; consumes nothing.
  [[noreturn]] void fail_type(std::string_view expected);

 private:
  void skip_blanks();
  char next_char();  // consumes one byte; a syntax error at the end
  void expect_literal(std::string_view word);
  std::string number_text();
  void append_escape(std::string& out);
  std::uint32_t read_hex4();
  std::string describe_next();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Containers: after "{"/"[" no comma is expected before the first entry.
  bool first_entry_ = false;
};

}  // namespace korvel
