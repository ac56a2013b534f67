// Choosing a Python distribution file for a target platform: the platform
// record and the score of one file name (higher is better, -1 unusable).
//
// Error conventions: pure; never fails. A source archive scores 10. A wheel
// that pip on the target platform would refuse (another Python version,
// another processor, another operating system, a name that is no valid wheel
// file name) scores -1, below the source archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

struct PypiPlatform {
  std::string os;    // as Python names it: "win32", "darwin", "linux..."
  std::string arch;  // as Python names it: "x86_64", "arm64", "aarch64", "x86", "i686"...
  std::uint32_t python_major = 3;
  std::uint32_t python_minor = 12;
};

// The score of a file named `filename` of the given package type ("sdist",
// "bdist_wheel", ...) on the platform; -1 when the file is unusable there.
std::int32_t score_wheel(std::string_view filename, std::string_view package_type, const PypiPlatform& platform);

}  // namespace korvel
