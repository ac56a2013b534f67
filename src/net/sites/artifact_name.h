// The file name an artifact is stored under when the name comes from a site's
// answer or a reference: only its last path component ("/" or "\" separated),
// made safe with sanitize_filename, so that joining it to a directory never
// leaves that directory.
//
// Error conventions: never fails; nullopt when the last component is empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

std::optional<std::string> artifact_file_name(std::string_view name);

}  // namespace korvel
