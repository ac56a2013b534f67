// The text forms of JSON scalars in the program's output lines: ASCII-only
// quoted strings with lower-case \u escapes, and numbers that never use an
// exponent. Pure functions; they cannot fail.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// The quoted JSON string: short escapes for \b \t \n \f \r " and \, \u00XX for
// other control characters, \uXXXX (a surrogate pair above U+FFFF) for every
// character above U+007F. A byte that is not valid UTF-8 is written as \ufffd.
std::string json_quote(std::string_view text);
void append_json_quoted(std::string& out, std::string_view text);

// A float as written in output lines: null when not finite; a whole value below
// 1e16 in magnitude with one decimal (3.0, -0.0); any other value as the
// shortest digits that read back exactly, in plain positional notation.
std::string format_json_number(double x);
void append_json_number(std::string& out, double x);

}  // namespace korvel
