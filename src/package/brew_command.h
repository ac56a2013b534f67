// The brew command: before brew installs, upgrades or updates, the bottle of
// the formula (strictly) and those of its missing direct dependencies (best
// effort) are resolved through the formula API and downloaded through the
// transfer engine, digest checked, into the very place brew's cache keeps
// them; brew then runs non-interactively without its self-update. A bottle
// that fails its digest check is deleted and ends the run, dependency or not.
//
// The operand, and every dependency the formula document names, must read
// as a formula (brew_formula.h) before brew or the network is asked anything;
// brew is handed the formula rebuilt from its parts, never the typed text.
//
// Error conventions: brew_command gives a PackageReport {0, success} or the
// Outcome that ended the run: Usage "brew install requires a formula" and
// "invalid formula name: {}",
// MissingDependency "cannot start {}: {}" and "brew --cache {} failed: {}",
// Failure "no bottle available for {}", the resolver's and downloader's
// Outcomes, Io for a cache directory that cannot be made, VerificationFailed
// "bottle digest verification failed for {}", Failure "bottle download failed
// for {}" or the engine's text, and brew's own trimmed standard error (or
// "brew {} failed with exit code {}") for a failed final run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/sites/site_fetcher.h"
#include "package/package_context.h"
#include "platform/runtime.h"

namespace korvel {

enum class BrewMode : std::uint8_t { Install, Upgrade, Update };

struct BrewCachePlace {
  std::string bottle_path;
  std::string bottle_tag;
};

// The platform tag of a bottle path: its last component without any number
// of trailing ".bottle.tar.gz", then the part after the last ".".
std::string bottle_tag_of(std::string_view bottle_path);

Result<BrewCachePlace> brew_cache_path(const PackageContext& ctx, const std::string& formula);

Result<PackageReport> run_brew(const PackageContext& ctx, const std::vector<std::string>& args);

Task<Status> fetch_bottle(const PackageContext& ctx, const ResolvedTarget& target, std::string bottle_path);

Task<Result<PackageReport>> brew_command(std::string operand, const PackageContext& ctx, BrewMode mode);

}  // namespace korvel
