#include "net/sites/asset_score.h"

#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "core/text.h"
#include "core/regex.h"
#include "net/sites/glob.h"

namespace korvel {
namespace {

using Words = std::span<const std::string_view>;

constexpr std::string_view kSideFileSuffixes[] = {".sha256", ".sha256sum", ".sha512", ".md5", ".sig", ".asc", ".sbom", ".txt"};

constexpr std::string_view kWindowsWords[] = {"windows", "win64", "win32", "pc-windows", "msvc", ".exe", ".msi"};
constexpr std::string_view kWindowsForeign[] = {"darwin", "macos", "apple", "linux", ".deb", ".rpm", ".dmg", ".pkg"};
constexpr std::string_view kWindowsX64[] = {"x86_64", "x64", "amd64", "win64", "msvc"};
constexpr std::string_view kWindowsX86[] = {"i686", "x86", "win32"};
constexpr std::string_view kWindowsArm[] = {"arm64", "aarch64"};
constexpr std::string_view kWindowsX64Fallback[] = {"x86_64", "x64", "amd64", "win64"};

constexpr std::string_view kMacWords[] = {"darwin", "macos", "apple", "osx", ".dmg", ".pkg"};
constexpr std::string_view kMacForeign[] = {"linux", "windows", "win32", "win64", ".exe", ".msi", ".deb", ".rpm", ".apk", "msvc"};
constexpr std::string_view kMacX64[] = {"x86_64", "x64", "amd64"};
constexpr std::string_view kMacArm[] = {"arm64", "aarch64", "apple-darwin"};

// Linux: installer packages and other systems' formats never serve, whatever
// else the name says ("*.pkg.tar.zst" is an Arch package).
constexpr std::string_view kLinuxPackageWords[] = {".deb", ".rpm", ".apk", ".exe", ".msi", ".dmg", ".pkg"};
constexpr std::string_view kLinuxForeign[] = {"windows", "win32", "win64", "msvc", "darwin", "macos", "apple", "osx"};
constexpr std::string_view kLinuxX64[] = {"x86_64", "x64", "amd64"};
constexpr std::string_view kLinuxX86[] = {"i686", "i386", "x86"};
constexpr std::string_view kLinuxArm64[] = {"arm64", "aarch64"};
// Processors whose builds a Linux machine of another kind cannot run.
constexpr std::string_view kLinuxOtherArm[] = {"armv5", "armv6", "armv7", "armhf", "armel", "eabi"};
constexpr std::string_view kLinuxOtherProcessors[] = {"riscv", "s390x", "ppc64", "powerpc", "mips", "loongarch", "sparc"};

bool contains_any(std::string_view name, Words words) {
  for (std::string_view w : words) {
    if (name.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool ends_with_any(std::string_view name, Words suffixes) {
  for (std::string_view s : suffixes) {
    if (name.ends_with(s)) return true;
  }
  return false;
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  return ends_with_any(name, Words(suffixes.begin(), suffixes.size()));
}

std::int32_t windows_score(std::string_view name, bool prefer_archive, bool arm64) {
  if (!contains_any(name, kWindowsWords)) {
    if (contains_any(name, kWindowsForeign)) return 0;
    return name.ends_with(".zip") ? 10 : 0;
  }
  std::int32_t base = 40;
  if (name.ends_with(".zip")) {
    base = 65;
  } else if (name.ends_with(".exe")) {
    base = prefer_archive ? 55 : 60;
  } else if (name.ends_with(".msi")) {
    base = prefer_archive ? 40 : 55;
  } else if (ends_with_any(name, {".tar.gz", ".tgz"})) {
    base = 50;
  }
  if (!arm64) {
    if (contains_any(name, kWindowsX64)) return base + 35;
    if (contains_any(name, kWindowsX86)) return base + 15;
    return base;
  }
  if (contains_any(name, kWindowsArm)) return base + 35;
  if (contains_any(name, kWindowsX64Fallback)) return base + 5;
  return base;
}

std::int32_t macos_score(std::string_view name, bool arm64) {
  if (!contains_any(name, kMacWords)) {
    if (contains_any(name, kMacForeign)) return 0;
    return ends_with_any(name, {".zip", ".tar.gz", ".tgz"}) ? 5 : 0;
  }
  std::int32_t base = 40;
  if (name.ends_with(".dmg")) {
    base = 65;
  } else if (name.ends_with(".pkg")) {
    base = 60;
  } else if (ends_with_any(name, {".tar.gz", ".tgz", ".zip", ".tar.xz"})) {
    base = 55;
  }
  if (!arm64) {
    if (contains_any(name, kMacX64)) return base + 35;
    if (name.find("universal") != std::string_view::npos) return base + 30;
    return base;
  }
  if (contains_any(name, kMacArm)) return base + 35;
  if (name.find("universal") != std::string_view::npos) return base + 30;
  if (contains_any(name, kMacX64)) return base + 5;
  return base;
}

// The processor bonus of a Linux build, or nullopt when the name is another
// processor's build only.
std::optional<std::int32_t> linux_processor_bonus(std::string_view name, bool arm64) {
  if (contains_any(name, kLinuxOtherProcessors)) return std::nullopt;
  if (arm64) {
    if (contains_any(name, kLinuxArm64)) return 35;
    if (contains_any(name, kLinuxX64) || contains_any(name, kLinuxX86) || contains_any(name, kLinuxOtherArm)) {
      return std::nullopt;
    }
    return 0;
  }
  if (contains_any(name, kLinuxX64)) return 35;
  if (contains_any(name, kLinuxX86)) return 15;
  if (contains_any(name, kLinuxArm64) || contains_any(name, kLinuxOtherArm)) return std::nullopt;
  return 0;
}

std::int32_t linux_score(std::string_view name, bool arm64) {
  if (contains_any(name, kLinuxPackageWords)) return 0;
  std::int32_t base = 0;
  if (ends_with_any(name, {".tar.gz", ".tgz"})) {
    base = 65;
  } else if (name.ends_with(".tar.xz")) {
    base = 60;
  } else if (name.ends_with(".zip")) {
    base = 55;
  } else {
    return 0;  // nothing the install can unpack
  }
  if (name.find("linux") == std::string_view::npos) return contains_any(name, kLinuxForeign) ? 0 : 10;
  const std::optional<std::int32_t> bonus = linux_processor_bonus(name, arm64);
  return bonus ? base + *bonus : 0;
}

}  // namespace

bool asset_name_matches(std::string_view name, std::string_view pattern) {
  const std::string lower_name = ascii_lower(name);
  const std::string lower_pattern = ascii_lower(pattern);
  if (glob_match(lower_name, lower_pattern)) return true;
  if (lower_name.find(lower_pattern) != std::string::npos) return true;
  Result<Regex> re = Regex::compile(pattern);
  return re.ok() && re->search(name).has_value();
}

std::int32_t score_release_asset(std::string_view name, bool prefer_archive, std::string_view os, bool arm64) {
  const std::string lower = ascii_lower(name);
  if (ends_with_any(lower, kSideFileSuffixes)) return 0;
  if (os == "windows") return windows_score(lower, prefer_archive, arm64);
  if (os == "linux") return linux_score(lower, arm64);
  return macos_score(lower, arm64);
}

}  // namespace korvel
