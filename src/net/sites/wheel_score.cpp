/*
 * Scores one distribution file name for a target platform, working on the lower-cased name alone.
 * A source archive gets a fixed low score at once. A wheel has to pass a loose operating-system
 * test, unless it is platform-independent, and then a strict check of its compatibility tags. Only
 * then is a score built, from how closely the name matches the interpreter plus a bonus for the
 * processor. The strict check decides whether a file is usable; the score only ranks the files
 * that are.
 */
#include "net/sites/wheel_score.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/host_platform.h"

namespace korvel {

namespace {

// These words are looked for anywhere in the file name, not just in its platform tag;
// passes_os_test and platform_score share them.
constexpr std::string_view kArmWords[] = {"arm64", "aarch64", "universal2", "win_arm64"};
constexpr std::string_view kX86Words[] = {"x86_64", "amd64", "universal2", "x86", "win_amd64", "win32"};

bool is_arm(std::string_view arch) { return arch == "arm64" || arch == "aarch64"; }
bool is_x86_32(std::string_view arch) { return arch == "x86" || arch == "i386" || arch == "i686"; }
bool is_x86_64(std::string_view arch) { return arch == "x86_64" || arch == "amd64"; }

// The loose operating-system test on the whole name.
bool passes_os_test(std::string_view name, std::string_view os, std::span<const std::string_view> words) {
  // A substring match may let a wrong name through, which does no harm because pip_would_install
  // reads the real tags afterwards.
  constexpr std::string_view kLinux[] = {"manylinux", "musllinux", "linux"};
  constexpr std::string_view kWindows[] = {"win_amd64", "win_arm64", "win32", "win"};
  if (os == "darwin") return contains_text(name, "macosx") && contains_any_of(name, words);
  if (names_linux(os)) return contains_any_of(name, kLinux) && contains_any_of(name, words);
  if (os == "win32") return contains_any_of(name, kWindows) && contains_any_of(name, words);
  return false;
}

// --- What pip would accept: the compatibility tags of the wheel file name. ---

struct WheelTags {
  std::vector<std::string_view> python, abi, platform;
};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // There is always one piece more than there are separators, empty ones included, so an empty
  // text gives one empty piece.
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// "{name}-{version}[-{build}]-{python}-{abi}-{platform}.whl", each tag a "."-set.
std::optional<WheelTags> wheel_tags(std::string_view lower_name) {
  // The name must already end in ".whl", as score_wheel has checked, since four characters are cut
  // off unseen. The tags are views into lower_name and must not outlive it.
  const auto parts = split(lower_name.substr(0, lower_name.size() - 4), '-');
  if (parts.size() != 5 && parts.size() != 6) return std::nullopt;
  // Counting from the end keeps the three tags in place whether or not a build number is present.
  const std::size_t n = parts.size();
  return WheelTags{split(parts[n - 3], '.'), split(parts[n - 2], '.'), split(parts[n - 1], '.')};
}

// The minor version a tag such as "cp311" or "py39" names after "{prefix}{major}";
// absent when the tag is not of that form (a bare "py3" gives 0).
std::optional<std::uint32_t> tag_minor(std::string_view tag, std::string_view prefix_and_major) {
  // With the prefix "cp3", "cp311" gives 11, while "cp3x" and "py311" give nothing.
  if (!tag.starts_with(prefix_and_major)) return std::nullopt;
  const std::string_view rest = tag.substr(prefix_and_major.size());
  if (rest.empty()) return 0;
  std::uint32_t minor = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), minor);
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return minor;
}

bool interpreter_accepts(std::string_view python, std::string_view abi, const PypiPlatform& p) {
  const std::string cp = fmt::format("cp{}", p.python_major);
  const std::string exact = fmt::format("cp{}{}", p.python_major, p.python_minor);
  // On Python 3.12 a "cp312" tag goes with the ABI "cp312", "abi3" or "none".
  if (python == exact) return abi == exact || abi == "abi3" || abi == "none";
  if (auto minor = tag_minor(python, fmt::format("py{}", p.python_major))) {
    // A bare "py3" has minor 0 and so fits every 3.x target; "py313" is refused on 3.12.
    return abi == "none" && *minor <= p.python_minor;
  }
  // Without this line a bare "cp3" would count as minor 0 and pass the abi3 test below.
  if (python == cp) return false;
  auto minor = tag_minor(python, cp);
  // The stable ABI carries forward: "cp38" with "abi3" fits 3.12 because 8 < 12. An equal minor
  // was settled by the exact case above.
  return minor && *minor < p.python_minor && abi == "abi3";
}

// The processor names a platform tag ends with ("_x86_64") on the target.
std::vector<std::string_view> processor_names(std::string_view os, std::string_view arch) {
  if (os == "darwin") {
    if (is_arm(arch)) return {"arm64", "universal2"};
    if (is_x86_32(arch)) return {"i386", "intel", "universal"};
    if (is_x86_64(arch)) return {"x86_64", "intel", "universal", "universal2"};
    // An unknown processor stands for itself, and the view borrows the caller's arch text.
    return {arch};
  }
  if (is_arm(arch)) return {"aarch64", "arm64"};
  if (is_x86_32(arch)) return {"i686", "i386"};
  if (is_x86_64(arch)) return {"x86_64", "amd64"};
  return {arch};
}

std::string_view windows_platform_tag(std::string_view arch) {
  if (is_arm(arch)) return "win_arm64";
  if (is_x86_32(arch)) return "win32";
  return is_x86_64(arch) ? "win_amd64" : "";
}

// The glibc versions the first manylinux tags stand for.
struct LegacyManylinux {
  std::string_view tag;
  CLibraryVersion glibc;
};
constexpr LegacyManylinux kLegacyManylinux[] = {
    {"manylinux1", {2, 5}}, {"manylinux2010", {2, 12}}, {"manylinux2014", {2, 17}}};

// "{x}_{y}" as a version; nullopt for anything else.
std::optional<CLibraryVersion> tag_version(std::string_view text) {
  const std::size_t sep = text.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  CLibraryVersion v;
  const std::string_view major = text.substr(0, sep);
  const std::string_view minor = text.substr(sep + 1);
  auto [mend, mec] = std::from_chars(major.data(), major.data() + major.size(), v.major);
  auto [nend, nec] = std::from_chars(minor.data(), minor.data() + minor.size(), v.minor);
  // Both halves must be numbers to their last character: "2_17" is 2.17, but "2_17_x" leaves
  // "17_x" as the minor part and is refused.
  if (mec != std::errc() || nec != std::errc() || mend != major.data() + major.size() ||
      nend != minor.data() + minor.size()) {
    return std::nullopt;
  }
  return v;
}

bool libc_fits(const CLibrary& libc, CLibraryFamily family, std::optional<CLibraryVersion> needed) {
  const CLibraryFamily own = libc.family == CLibraryFamily::unknown ? CLibraryFamily::glibc : libc.family;
  if (own != family || !needed) return false;  // another C library, or a tag that names no version
  // Major is compared before minor, so a 2.28 library takes a tag that needs 2.17, and a 2.12
  // library does not.
  return !libc.version || *libc.version >= *needed;
}

// A Linux platform tag without its processor ("manylinux_2_17", "musllinux_1_2",
// "linux") on the platform's C library.
bool linux_tag_fits(std::string_view tag, const CLibrary& libc) {
  if (tag == "linux") return true;
  for (const LegacyManylinux& legacy : kLegacyManylinux) {
    if (tag == legacy.tag) return libc_fits(libc, CLibraryFamily::glibc, legacy.glibc);
  }
  // Both prefixes are ten characters long, so the same cut leaves just the version text.
  if (tag.starts_with("manylinux_")) return libc_fits(libc, CLibraryFamily::glibc, tag_version(tag.substr(10)));
  if (tag.starts_with("musllinux_")) return libc_fits(libc, CLibraryFamily::musl, tag_version(tag.substr(10)));
  return false;
}

bool platform_accepts(std::string_view tag, const PypiPlatform& p, std::string_view os, std::string_view arch) {
  if (tag == "any") return true;
  // An unknown processor has an empty Windows tag; the first test keeps it from matching an empty
  // platform tag.
  if (os == "win32") return !windows_platform_tag(arch).empty() && tag == windows_platform_tag(arch);
  if (os == "darwin" && !tag.starts_with("macosx_")) return false;
  for (std::string_view name : processor_names(os, arch)) {
    // The length test comes first so that the index of the character before the processor name is
    // valid. That character must be "_", which keeps a name from matching the tail of a longer
    // word.
    if (name.empty() || tag.size() <= name.size() || !tag.ends_with(name) || tag[tag.size() - name.size() - 1] != '_') {
      continue;
    }
    // On macOS the processor match is enough. On Linux "manylinux_2_17_x86_64" is cut to
    // "manylinux_2_17" and goes on to the C library check.
    return os == "darwin" || linux_tag_fits(tag.substr(0, tag.size() - name.size() - 1), p.libc);
  }
  return false;
}

bool pip_would_install(std::string_view lower_name, const PypiPlatform& p, std::string_view os,
                       std::string_view arch) {
  auto tags = wheel_tags(lower_name);
  if (!tags) return false;
  bool interpreter = false;
  for (auto py : tags->python) {
    // Tag sets are crossed, and one accepted pair is enough: in "py2.py3-none-any" the "py2" pair
    // fails on Python 3 but the "py3" pair passes.
    for (auto abi : tags->abi) interpreter = interpreter || interpreter_accepts(py, abi, p);
  }
  const bool platform = std::any_of(tags->platform.begin(), tags->platform.end(),
                                    [&](std::string_view t) { return platform_accepts(t, p, os, arch); });
  return interpreter && platform;
}

// --- The score proper. ---

std::int32_t interpreter_score(std::string_view name, bool pure, const PypiPlatform& p) {
  // The first match wins, so the tests must stay in order from the closest match to the loosest.
  const std::string py = fmt::format("py{}", p.python_major);
  if (contains_text(name, fmt::format("cp{}{}", p.python_major, p.python_minor))) return 80;
  if (contains_text(name, "abi3")) return 70;
  if (contains_text(name, "py3-none-any") || contains_text(name, "py2.py3-none-any") || pure) return 60;
  if (contains_text(name, fmt::format("-{}-", py)) || name.starts_with(fmt::format("{}-", py)) ||
      contains_text(name, fmt::format(".{}.", py))) {
    return 50;
  }
  // Reached by usable wheels such as "py39-none-win_amd64" on 3.12, which name an older minor
  // version.
  return 20;
}

// u is the interpreter score that the bonuses are added to; v is the result when no processor word
// is found in the name.
std::int32_t platform_score(std::string_view name, std::int32_t u, std::int32_t v, std::string_view os,
                            std::string_view arch, std::span<const std::string_view> words) {
  if (os != "win32") {
    for (std::string_view w : words) {
      // "universal2" is held back so that a file built for the one processor (+20) beats one that
      // carries both (+15).
      if (w != "universal2" && contains_text(name, w)) return u + 20;
    }
    return contains_text(name, "universal2") ? u + 15 : v;
  }
  if (is_x86_32(arch)) return contains_text(name, "win32") && !contains_text(name, "win_amd64") ? u + 20 : v;
  if (is_arm(arch)) {
    if (contains_text(name, "win_arm64")) return u + 20;
    if (contains_text(name, "win_amd64")) return u + 5;
    return contains_text(name, "win32") ? u + 2 : v;
  }
  if (contains_text(name, "win_amd64")) return u + 20;
  return contains_text(name, "win32") ? u + 5 : v;
}

}  // namespace

std::int32_t score_wheel(std::string_view filename, std::string_view package_type, const PypiPlatform& platform) {
  if (package_type == "sdist") return 10;
  const std::string name = ascii_lower(filename);
  // The helpers compare against lower-case words only, so name, os and arch are all lowered before
  // any of them is called.
  const std::string os = ascii_lower(platform.os);
  const std::string arch = ascii_lower(platform.arch);
  if (name.ends_with(".tar.gz") || name.ends_with(".zip")) return 10;
  if (!name.ends_with(".whl")) return -1;

  const std::span<const std::string_view> words = is_arm(arch) ? std::span<const std::string_view>(kArmWords)
                                                               : std::span<const std::string_view>(kX86Words);
  const bool pure = name.ends_with("-any.whl") || contains_text(name, "none-any");
  if (!pure && !passes_os_test(name, os, words)) return -1;
  if (!pip_would_install(name, platform, os, arch)) return -1;

  const std::int32_t u = interpreter_score(name, pure, platform);
  // On 64-bit Windows with Python 3.12, a "cp312-cp312-win_amd64" wheel gets 80 + 20 = 100, and a
  // "py3-none-any" wheel gets 60 with no processor word, so v = 70. Both stay well above the 10 of
  // a source archive.
  return platform_score(name, u, pure ? u + 10 : u, os, arch, words);
}

}  // namespace korvel
