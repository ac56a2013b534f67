// The file name an artifact is stored under when the name comes from a site's
// answer or a reference: only its last path component ("/" or "\" separated),
// made safe with sanitize_filename, so that joining it to a directory never
// leaves that directory.
//
// Error conventions: never fails. artifact_file_name gives nullopt when the
// last component is empty; leaf_filename always gives a usable name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

std::optional<std::string> artifact_file_name(std::string_view name);

// artifact_file_name for names the caller built itself: an empty last
// component goes through sanitize_filename too.
std::string leaf_filename(std::string_view name);

}  // namespace korvel
