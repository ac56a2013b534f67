// Python package versions: parsing version texts (PEP 440 grammar), their
// order, and the requirement specifiers users write (">=2.0", "~=1.4", "==1.*").
//
// Error conventions: pure functions that never report an error. A text that
// does not parse gives no version; a specifier whose operand does not parse
// matches nothing; a specifier without a known operator restricts nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

struct Pep440Version {
  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> release;                        // at least one number
  std::optional<std::pair<std::string, std::uint64_t>> pre;  // "a", "b" or "rc"
  std::optional<std::uint64_t> post;
  std::optional<std::uint64_t> dev;
  std::vector<std::string> local;  // after "+": lower-cased, numbers without leading zeros
  std::string text;  // the trimmed input as written (compared by "===")
};

// The sort key: release padded or cut to 8 numbers, then the phase
// (-3 dev-only, -2 a, -1 b, 0 rc, 1 final, 2 post), pre number, post, dev.
struct VersionKey {
  std::uint64_t epoch = 0;
  std::array<std::uint64_t, 8> release{};
  std::int32_t phase = 1;
  std::uint64_t pre_n = 0;
  std::uint64_t post = 0;
  std::uint64_t dev = 0;
  auto operator<=>(const VersionKey&) const = default;
};

std::optional<Pep440Version> parse_pep440_version(std::string_view text);
VersionKey version_key(const Pep440Version& v);
// -1, 0 or 1 as a sorts before, with or after b.
int compare_versions(const Pep440Version& a, const Pep440Version& b);
// Whether the version satisfies one specifier ("", ">=1.0", "~=1.4", "!=1.*",
// "===x"), as pip judges it: "==1.0.*" is a prefix of the release padded with
// zeros, "==1.0" ignores a local label the specifier does not name, "<1.0"
// takes no pre-release of 1.0 and ">1.0" no post-release or local build of
// it (unless the specifier names one), "===" compares the texts ignoring case.
bool version_matches(std::string_view specifier, const Pep440Version& v);

// Whether `version` after `op` is a specifier pip reads: "===" any text
// without blanks; "==" and "!=" a version, or a release followed by ".*"; the
// others a version without a local label, and "~=" one of two release
// numbers or more.
bool is_valid_specifier(std::string_view op, std::string_view version);

// Whether the specifiers let pre-releases in: one of them (other than "!=")
// names a pre-release or development version.
bool allows_prereleases(const std::vector<std::string_view>& specifiers);

}  // namespace korvel
