// Safe file names: any text (a title, a server-suggested name) turned into a
// name that Windows and every other file system accept.
//
// Error conventions: never fails; the result is never empty.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Replaces NUL and the characters " * / : < > ? | \ with "_", trims white
// space, keeps at most 200 characters, answers "download" for a name of only
// dots and blanks, and prefixes "_" to bare device names (con.txt -> _con.txt).
std::string sanitize_filename(std::string_view text);

}  // namespace korvel
