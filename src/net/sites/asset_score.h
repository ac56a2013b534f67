// Release asset choice by name: the user's asset pattern test and the fixed
// platform score that ranks a release's assets for one operating system and
// processor. Three families: Windows ("windows"), Linux ("linux") and macOS
// (every other word). Windows and macOS test words as substrings of the name;
// Linux reads the name as words (split at "-", "_", ".", "+" and spaces),
// leaving out the words of the repository's own name, and of a cross build's
// two processors ("x86_64-aarch64-none-elf") only the first, the one it runs
// on; a build that needs a separately installed runtime ("fxdependent") ranks
// below the self-contained one; between Linux builds of equal score the one
// for the machine's C library wins.
// Scores lie between 0 and 100; 0 means the asset cannot serve the platform at
// all (a side file, an installer package, another system's or another
// processor's build).
//
// Error conventions: pure functions, nothing fails; a pattern that is not a
// valid regular expression only fails that one test.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/host_platform.h"

namespace korvel {

// Case-insensitive wildcard match, then case-insensitive substring, then the
// pattern as written as an unanchored regular expression.
bool asset_name_matches(std::string_view name, std::string_view pattern);

// The platform score of a release asset's name. `repo`, the repository's
// name, is not read as system or processor words in a Linux build's name.
std::int32_t score_release_asset(std::string_view name, bool prefer_archive, std::string_view os, bool arm64,
                                 std::string_view repo = {});

// What breaks a tie between Linux builds of equal score: 2 for a build for the
// machine's C library (glibc, also when unknown: "gnu", "glibc"; musl:
// "musl"), 1 for one naming none, 0 for one naming the other; 0 for every name
// on other systems.
std::int32_t c_library_rank(std::string_view name, std::string_view os, std::string_view repo, CLibraryFamily libc);

}  // namespace korvel
