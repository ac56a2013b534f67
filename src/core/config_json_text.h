// Value texts of the config.json writer: its number form and its string form.
// These are fixed by the file's layout and are not the event-line writer's; the
// string form is plain JSON quoting, which the media worker's request line, the
// resume-state file and the throttle report use too.
//
// Error conventions: pure functions; callers pass finite numbers.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Shortest round-trip digits, ".0" kept on whole numbers ("30.0"), exponent
// form ("1e21", "1.5e-7") for magnitudes from 1e21 up and below 1e-5.
std::string config_json_number_text(double value);

// A JSON string in double quotes: quote and backslash escaped, \b \t \n \f \r,
// other control characters as \u00xx (lower-case hex), everything else as its
// UTF-8 bytes.
std::string plain_json_quote(std::string_view text);
// The same, appended to `out`.
void append_plain_json_quote(std::string& out, std::string_view text);

}  // namespace korvel
