// The Homebrew bottle resolver: a formula reference ("brew:wget", a formula
// page or API URL) turned into the one pre-built bottle for the platform, read
// from the formula JSON API. A bottle held by the container registry is probed
// with an anonymous pull token so the download goes straight to the storage
// location the registry redirects to, without the token.
//
// Error conventions: a failed request (formula, token or probe) is the result
// unchanged; a formula without a usable bottle is the Failure "No pre-built
// bottles available for {}". A token answer without a token is no failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/outcome.h"
#include "net/sites/site_fetcher.h"
#include "platform/runtime.h"

namespace korvel {

// Scheme and host of the real formula API and of the registry the bottles live on.
inline constexpr std::string_view kBrewFormulaApiBase = "https://formulae.brew.sh";
inline constexpr std::string_view kBrewRegistryBase = "https://ghcr.io";

struct BrewResolver {
  std::optional<std::string> preferred_tag;  // used when the formula has a bottle under it
  std::shared_ptr<const SiteFetcher> fetcher;
  std::string os;    // "darwin", "linux", anything else ("windows")
  std::string arch;  // "x86_64", "arm64", "aarch64"
  std::uint32_t macos_major = 15;
  std::string formula_api_base = std::string(kBrewFormulaApiBase);  // "/api/formula/..." is appended
  std::string registry_base = std::string(kBrewRegistryBase);        // "/token?..." is appended
};

// One record: the chosen bottle. The resolver is borrowed until the task
// completes; the time-out applies to every request.
Task<Result<std::vector<ResolvedTarget>>> resolve_brew_bottle(std::string target, const BrewResolver& resolver,
                                                              std::chrono::nanoseconds timeout);

// The formula name of a reference; the trimmed text itself when it has no known form.
std::string parse_brew_target(std::string_view text);

// Candidate bottle tags for the platform, best first, "all" last. On Linux
// only the machine's own "{arch}_linux" tag (x86-64 and Arm 64-bit; none for
// another processor): no other processor's bottle runs there.
std::vector<std::string> brew_bottle_tags(std::string_view os, std::string_view arch, std::uint32_t macos_major);

// The first candidate that names a member of the bottle files object.
std::optional<std::string> pick_bottle_file(std::vector<std::string> candidates, const nlohmann::json& files);

// The formula name for the API path: every byte outside the unreserved
// characters and "@" percent-encoded ("python@3.12" stays as it is).
std::string encode_formula_name(std::string_view formula);

}  // namespace korvel
