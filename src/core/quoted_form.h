// The quoted form in which download messages show a user-supplied text: a
// double quote, the text with backslashes doubled, a backslash before each
// double quote, tab, CR, LF and NUL as \t \r \n \0, every other non-printable
// or combining character as \u{hex} (lower-case code point), then a closing
// double quote. Bytes that are not UTF-8 show as \u{fffd}. Cannot fail.
// quoted_control_form is the same quoting with only the control characters
// escaped, for messages that show a text in its plain debug form.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

std::string quoted_form(std::string_view text);

// As quoted_form, but \u{hex} only for the other control characters (U+0001 to
// U+001F, U+007F to U+009F); format characters, combining marks and the rest
// are copied unchanged.
std::string quoted_control_form(std::string_view text);

// The text unquoted, with its control characters escaped so that it stays on
// one line and cannot steer a terminal: LF, CR and tab as \n \r \t, the other
// C0 controls and DEL as \xHH, the C1 controls, the line and paragraph
// separators (U+2028, U+2029) and the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) as \u{hex}. Everything else, backslashes and
// invalid bytes included, is copied unchanged.
std::string control_escaped(std::string_view text);

// Whether a code point is shown escaped (control, format, private-use,
// separator other than the blank, non-character or combining mark).
bool needs_unicode_escape(char32_t c);

}  // namespace korvel
