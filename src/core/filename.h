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

// A file name the server chose (Content-Disposition, the last segment of a URL
// a redirect led to), as it is saved: sanitize_filename's name without its
// leading dots and blanks, so that it never names a hidden file (".bashrc"
// gives "bashrc").
std::string server_chosen_filename(std::string_view text);

// The name with " (n)" before its extension, as browsers number a name that
// is taken: "a.iso" -> "a (1).iso", "a.tar.gz" -> "a (2).tar.gz", "README"
// -> "README (3)". `n` is at least 1.
std::string numbered_filename(std::string_view name, unsigned n);

}  // namespace korvel
