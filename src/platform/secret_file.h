// A small secret kept in a file of the program's home: made once, new
// (linked into place only when whole, so no reader ever sees it half
// written), mode 0600, from the system's cryptographic random source; read
// back through one descriptor, never through a link.
//
// A file at the name is trusted only when it is a regular file of the running
// user that holds exactly the secret's length; one whose mode lets other
// users read or write it (group or other bits) is first given mode 0600, and
// the caller told. Anything else (a symbolic link, a file of another user, a
// file of another length) is refused, named and left as it is. Nothing here
// replaces a file that is there.
//
// Error conventions: a Failure naming the file and why it cannot be used
// ("{path} is a symbolic link", "{path} belongs to another user", "{path} can
// be read or written by other users (mode 0644)" when its mode cannot be
// changed, "{path} is 0 bytes, not 32", "cannot make {path}: {cause}");
// nothing throws.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/outcome.h"

namespace korvel {

// The `size` secret bytes at `path`, made there first (mode 0600) when
// nothing is there, its directory made too when missing. `mended`, when
// given, says what was mended ("{path} could be read or written by other
// users (mode 0640): its mode is now 0600"), or is left empty.
Result<std::string> read_or_make_secret(const std::filesystem::path& path, std::size_t size,
                                        std::string* mended = nullptr);

}  // namespace korvel
