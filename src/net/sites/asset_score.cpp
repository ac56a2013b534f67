#include "net/sites/asset_score.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// The Linux family reads names as words: lower-cased, split at "-", "_", ".",
// "+" and spaces, with "x86_64" and "x86-64" kept whole.
constexpr std::string_view kWordSeparators = "-_.+ ";
// Words that stand for two: a system and a processor.
struct WordExpansion {
  std::string_view word, system, processor;
};
constexpr WordExpansion kLinuxWordExpansions[] = {
    {"linux64", "linux", "x86_64"}, {"linux32", "linux", "i386"}, {"x86-64", "", "x86_64"}};

// Other systems' builds, "linux" in the name or not: the word itself or the
// word with a number attached ("win10", "freebsd12", "solaris2" of
// "solaris2.11", "mingw32", "msys2", "wasm32").
constexpr std::string_view kLinuxForeign[] = {
    "windows", "win",     "msvc",    "mingw",   "cygwin",    "msys",         "darwin",  "macos",
    "macosx",  "mac",     "apple",   "osx",     "ios",       "universal",    "android", "freebsd",
    "netbsd",  "openbsd", "illumos", "solaris", "dragonfly", "dragonflybsd", "sunos",   "aix",
    "plan9",   "wasm",    "wasi",    "js",      "dos"};
// Whole words naming a processor.
constexpr std::string_view kLinuxX64[] = {"x86_64", "x64", "amd64"};
constexpr std::string_view kLinuxX86[] = {"i686", "i586", "i386", "x86", "386"};
constexpr std::string_view kLinuxArm64[] = {"arm64", "aarch64", "armv8"};
// The x32 ABI: x86-64 code a Linux machine runs only with a kernel built for it.
constexpr std::string_view kLinuxX32[] = {"x32", "gnux32"};
// Archives that hold no build: sources and container images.
constexpr std::string_view kNotABuild[] = {"source", "src", "images"};
// The archive formats the install extracts, by suffix: the first that ends the name decides.
struct ArchiveBase {
  std::string_view suffix;
  std::int32_t base;
};
constexpr ArchiveBase kLinuxArchives[] = {{".tar.gz", 65}, {".tgz", 65},    {".tar.bz2", 65}, {".tbz", 65},
                                          {".tbz2", 65},   {".tar", 65},    {".tar.xz", 60},  {".txz", 60},
                                          {".zip", 55}};
// Which C library a build names; a build naming neither is taken for either.
constexpr std::string_view kGlibcWords[] = {"gnu", "glibc"};
constexpr std::string_view kMuslWords[] = {"musl"};
// The older Go names ("Linux_64bit"): x86 builds unless another processor is named.
constexpr std::string_view kLinuxX64Bits = "64bit";
constexpr std::string_view kLinuxX86Bits = "32bit";
// A bare number of bits right after the system's word ("Xray-linux-64") reads
// as those words; elsewhere a bare number is a version's part.
struct WordAfter {
  std::string_view before, word, reads_as;
};
constexpr WordAfter kLinuxBitsWords[] = {{"linux", "64", kLinuxX64Bits}, {"linux", "32", kLinuxX86Bits}};
// Builds that need a runtime installed beside them (PowerShell's
// "linux-x64-fxdependent" needs .NET): below the self-contained build.
constexpr std::string_view kRuntimeDependentWords[] = {"fxdependent"};
constexpr std::int32_t kRuntimeDependentPenalty = 5;
// Processors whose builds a Linux machine of another kind cannot run: the bare
// word "arm" (32-bit Arm), words beginning with one of the prefixes, and any
// word holding "eabi".
constexpr std::string_view kOtherArm = "arm";
constexpr std::string_view kOtherProcessorPrefixes[] = {"armv5", "armv6",   "armv7", "armhf", "armel",     "arm32",
                                                        "armeb", "riscv",   "s390x", "ppc64", "powerpc",   "mips",
                                                        "loongarch", "loong64", "sparc"};
constexpr std::string_view kArmAbiWord = "eabi";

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
  if (!contains_any_of(name, kWindowsWords)) {
    if (contains_any_of(name, kWindowsForeign)) return 0;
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
    if (contains_any_of(name, kWindowsX64)) return base + 35;
    if (contains_any_of(name, kWindowsX86)) return base + 15;
    return base;
  }
  if (contains_any_of(name, kWindowsArm)) return base + 35;
  if (contains_any_of(name, kWindowsX64Fallback)) return base + 5;
  return base;
}

std::int32_t macos_score(std::string_view name, bool arm64) {
  if (!contains_any_of(name, kMacWords)) {
    if (contains_any_of(name, kMacForeign)) return 0;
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
    if (contains_any_of(name, kMacX64)) return base + 35;
    if (name.find("universal") != std::string_view::npos) return base + 30;
    return base;
  }
  if (contains_any_of(name, kMacArm)) return base + 35;
  if (name.find("universal") != std::string_view::npos) return base + 30;
  if (contains_any_of(name, kMacX64)) return base + 5;
  return base;
}

using NameWords = std::vector<std::string>;

bool is_word_separator(std::string_view name, std::size_t at) {
  if (kWordSeparators.find(name[at]) == std::string_view::npos) return false;
  const bool inside_x86_64 = (name[at] == '_' || name[at] == '-') && at >= 3 && name.substr(at - 3, 3) == "x86" &&
                             name.substr(at + 1, 2) == "64";
  return !inside_x86_64;
}

void add_word(NameWords& words, std::string_view word) {
  for (const WordExpansion& e : kLinuxWordExpansions) {
    if (word != e.word) continue;
    if (!e.system.empty()) words.emplace_back(e.system);
    words.emplace_back(e.processor);
    return;
  }
  if (!word.empty()) words.emplace_back(word);
}

NameWords name_words(std::string_view lower_name) {
  NameWords words;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= lower_name.size(); ++at) {
    if (at < lower_name.size() && !is_word_separator(lower_name, at)) continue;
    add_word(words, lower_name.substr(start, at - start));
    start = at + 1;
  }
  return words;
}

bool has_word(const NameWords& words, Words wanted) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return std::find(wanted.begin(), wanted.end(), w) != wanted.end();
  });
}

bool has_word(const NameWords& words, std::string_view wanted) { return has_word(words, Words(&wanted, 1)); }

// A foreign system's word, alone or with a number attached.
bool is_system_word(std::string_view word, Words systems) {
  return std::any_of(systems.begin(), systems.end(), [&](std::string_view system) {
    if (!word.starts_with(system)) return false;
    const std::string_view rest = word.substr(system.size());
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

bool has_system_word(const NameWords& words, Words systems) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return is_system_word(w, systems); });
}

// The words of the name without the first run that spells the repository's
// name: "android-tools-1.0-linux-x86_64" of android-tools names no Android build.
NameWords without_repository(NameWords words, std::string_view repo) {
  const NameWords repo_words = name_words(ascii_lower(repo));
  if (repo_words.empty()) return words;
  const auto run = std::search(words.begin(), words.end(), repo_words.begin(), repo_words.end());
  if (run != words.end()) words.erase(run, run + static_cast<std::ptrdiff_t>(repo_words.size()));
  return words;
}

bool has_prefix(std::string_view word, Words prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return word.starts_with(p); });
}

bool has_word_prefix(const NameWords& words, Words prefixes) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return has_prefix(w, prefixes); });
}

bool is_one_of(std::string_view word, Words words) { return std::find(words.begin(), words.end(), word) != words.end(); }

bool is_processor_word(std::string_view word) {
  return is_one_of(word, kLinuxX64) || is_one_of(word, kLinuxX86) || is_one_of(word, kLinuxArm64) ||
         word == kOtherArm || has_prefix(word, kOtherProcessorPrefixes);
}

// The words as this reading takes them: a bare number of bits after the
// system's word as the bits word, and of a cross build's two processors
// ("x86_64-aarch64-none-linux-gnu": built for x86-64, making code for
// AArch64) only the first, the processor the build runs on.
NameWords read_build_words(NameWords words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    for (const WordAfter& w : kLinuxBitsWords) {
      if (words[i - 1] == w.before && words[i] == w.word) words[i] = std::string(w.reads_as);
    }
  }
  for (std::size_t i = 1; i < words.size();) {
    if (is_processor_word(words[i - 1]) && is_processor_word(words[i])) {
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return words;
}

// Another processor's build: on x86-64 the Arm words, on Arm the x86 words
// (the "64bit" and "32bit" of the older Go names among them),
// everywhere the bare "arm", the other processors' prefixes and "eabi".
bool names_other_processor(const NameWords& words, bool arm64) {
  const bool other_family = arm64 ? has_word_prefix(words, kLinuxX64) || has_word_prefix(words, kLinuxX86) ||
                                        has_word(words, kLinuxX64Bits) || has_word(words, kLinuxX86Bits)
                                  : has_word_prefix(words, kLinuxArm64);
  return other_family || has_word(words, kOtherArm) || has_word_prefix(words, kOtherProcessorPrefixes) ||
         std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return w.find(kArmAbiWord) != std::string::npos; });
}

// The processor bonus of a Linux build, or nullopt when the name is another
// processor's build. A name holding this processor's word is this processor's
// build whatever else it names (a cross toolchain that runs here).
std::optional<std::int32_t> linux_processor_bonus(const NameWords& words, bool arm64) {
  if (has_word(words, arm64 ? Words(kLinuxArm64) : Words(kLinuxX64))) return 35;
  if (!arm64 && has_word(words, kLinuxX86)) return 15;
  if (names_other_processor(words, arm64)) return std::nullopt;
  if (has_word(words, kLinuxX64Bits)) return 35;
  if (has_word(words, kLinuxX86Bits)) return 15;
  return 0;
}

std::optional<std::int32_t> linux_archive_base(std::string_view name) {
  for (const ArchiveBase& a : kLinuxArchives) {
    if (name.ends_with(a.suffix)) return a.base;
  }
  return std::nullopt;
}

std::int32_t linux_score(std::string_view name, bool arm64, std::string_view repo) {
  if (contains_any_of(name, kLinuxPackageWords)) return 0;
  const std::optional<std::int32_t> base = linux_archive_base(name);
  if (!base) return 0;  // nothing the install can unpack
  const NameWords words = read_build_words(without_repository(name_words(name), repo));
  if (has_system_word(words, kLinuxForeign) || has_word(words, kNotABuild) || has_word(words, kLinuxX32)) return 0;
  const std::optional<std::int32_t> bonus = linux_processor_bonus(words, arm64);
  if (!bonus) return 0;
  const std::int32_t penalty = has_word(words, kRuntimeDependentWords) ? kRuntimeDependentPenalty : 0;
  return (has_word(words, "linux") ? *base : 10) + *bonus - penalty;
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

std::int32_t score_release_asset(std::string_view name, bool prefer_archive, std::string_view os, bool arm64,
                                 std::string_view repo) {
  const std::string lower = ascii_lower(name);
  if (ends_with_any(lower, kSideFileSuffixes)) return 0;
  if (os == "windows") return windows_score(lower, prefer_archive, arm64);
  if (os == "linux") return linux_score(lower, arm64, repo);
  return macos_score(lower, arm64);
}

std::int32_t c_library_rank(std::string_view name, std::string_view os, std::string_view repo, CLibraryFamily libc) {
  if (os != "linux") return 0;
  const NameWords words = without_repository(name_words(ascii_lower(name)), repo);
  const bool musl_here = libc == CLibraryFamily::musl;
  if (has_word(words, musl_here ? Words(kMuslWords) : Words(kGlibcWords))) return 2;
  if (has_word(words, musl_here ? Words(kGlibcWords) : Words(kMuslWords))) return 0;
  return 1;
}

}  // namespace korvel
