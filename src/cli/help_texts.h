// The stored help and version texts. They are printed exactly as stored: the two
// help texts end every line (the last one included) with CR LF, the version line
// ends with a bare LF. The help texts are kept readable in cli/help/*.txt and
// compiled in at build time; nothing fills in or changes them at run time.
#pragma once

#include <string_view>

namespace korvel {

// Help of the main grammar (-h, --help).
extern const std::string_view main_help_text;
// Help of the throttle grammar ("throttle" ... -h).
extern const std::string_view throttle_help_text;
// The version line (--version).
inline constexpr std::string_view version_line = "fanfetch (korvel) v1.1.0\n";

}  // namespace korvel
