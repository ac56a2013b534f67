// The pretty-printing JSON writer: one growing text buffer, objects and arrays
// spread over lines with two-space indentation, "{}" and "[]" when empty, no
// line break after the last bracket. Strings are quoted with the plain JSON
// escapes (non-ASCII as raw UTF-8); floats are the shortest round-trip digits,
// plain from 1e-5 up to below 1e16 and in exponent form ("1e+16", "1.5e-7")
// outside, null when not finite. Nothing is masked. Nothing here fails; the
// caller keeps keys inside objects and closes what it opens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class PrettyJsonWriter {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Starts the next member of the open object; its value follows.
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(std::int64_t value);
  void number(double value);
  void boolean(bool value);
  void null();

  // The finished document.
  std::string take() && { return std::move(out_); }

 private:
  void open(char bracket);
  void close(char bracket);
  // Places the next value: after its key, or as the next element of an array.
  void begin_value();
  void next_line();

  std::string out_;
  // Per open object or array: whether nothing has been written into it yet.
  std::vector<bool> empty_;
  bool after_key_ = false;
};

}  // namespace korvel
