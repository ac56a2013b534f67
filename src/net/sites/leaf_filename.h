// The file name an artifact is stored under when an index or API answer names
// it: only the last path component of the given text, made safe, so that
// joining it to a directory never leaves that directory.
//
// Error conventions: never fails; the result is never empty.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// The text after the last "/" or "\" (all of it without one), through sanitize_filename.
std::string leaf_filename(std::string_view name);

}  // namespace korvel
