// Release asset choice by name: the user's asset pattern test and the fixed
// platform score that ranks a release's assets for one operating system and
// processor. Three families: Windows ("windows"), Linux ("linux") and macOS
// (every other word). Windows and macOS test words as substrings of the name;
// Linux reads the name as words (split at "-", "_", ".", "+" and spaces).
// Scores lie between 0 and 100; 0 means the asset cannot serve the platform at
// all (a side file, an installer package, another system's or another
// processor's build).
//
// Error conventions: pure functions, nothing fails; a pattern that is not a
// valid regular expression only fails that one test.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel {

// Case-insensitive wildcard match, then case-insensitive substring, then the
// pattern as written as an unanchored regular expression.
bool asset_name_matches(std::string_view name, std::string_view pattern);

std::int32_t score_release_asset(std::string_view name, bool prefer_archive, std::string_view os, bool arm64);

}  // namespace korvel
