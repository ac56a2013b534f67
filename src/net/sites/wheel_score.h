// Choosing a Python distribution file for a target platform: the platform
// record and the score of one file name (higher is better, -1 unusable).
//
// Error conventions: pure; never fails. A source archive scores 10. A wheel
// that pip on the target platform would refuse (another Python version,
// another processor, another operating system, another C library or a newer
// one, a name that is no valid wheel file name) scores -1, below the source
// archive.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host_platform.h"

namespace korvel {

// The C library of the interpreter that installs the wheels. Linux wheels are
// built for one: "manylinux" tags for glibc (at least the version the tag
// names), "musllinux" tags for musl.
struct CLibraryVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  auto operator<=>(const CLibraryVersion&) const = default;
};

struct CLibrary {
  CLibraryFamily family = CLibraryFamily::unknown;  // unknown: taken for glibc
  std::optional<CLibraryVersion> version;           // absent: no version limit
  bool operator==(const CLibrary&) const = default;
};

struct PypiPlatform {
  std::string os;    // as Python names it: "win32", "darwin", "linux..."
  std::string arch;  // as Python names it: "x86_64", "arm64", "aarch64", "x86", "i686"...
  std::uint32_t python_major = 3;
  std::uint32_t python_minor = 12;
  CLibrary libc{};   // read on Linux only
};

// The score of a file named `filename` of the given package type ("sdist",
// "bdist_wheel", ...) on the platform; -1 when the file is unusable there.
std::int32_t score_wheel(std::string_view filename, std::string_view package_type, const PypiPlatform& platform);

}  // namespace korvel
