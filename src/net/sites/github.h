// The GitHub resolver: a GitHub reference turned into the artifacts to download.
// It reads a release through the REST API and picks its asset, falls back to the
// source archive of a tag or branch when there is no release asset, walks a
// directory through the contents API, and passes file, gist and unknown URLs
// through. Every base URL (REST API, web, archive download, raw and gist hosts)
// is a setting whose default is the real service; the hosts behind the
// "Authorization" rule and the archive-URL test follow those settings.
//
// Error conventions: a failed API request ends the resolution with its Outcome;
// so does an API answer that is rate-limited (403 with no requests remaining, or
// 429: the text of check_github_rate_limit) or a server error (5xx: "Request
// failed for {}: HTTP status {}"). A release reference without a release fails
// with "Release not found for {}/{}". A directory walk that would go more than
// 50 levels below the named directory fails with "Directory tree of {}/{} is
// deeper than 50 levels", one that would list more than 1000 directories with
// "Directory tree of {}/{} has more than 1000 directories" (owner, repo). An
// empty list is a success: the caller reports that no downloadable asset exists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/outcome.h"
#include "core/env_lookup.h"
#include "events/token_provider.h"
#include "net/sites/resolver_settings.h"
#include "net/sites/site_fetcher.h"
#include "platform/host_platform.h"
#include "platform/runtime.h"

namespace korvel {

// Where the GitHub service lives: where API requests go, which URLs are source
// archives, and which hosts may receive the token. References themselves are
// always read with the public host names. Tests point these at loopback servers.
struct GithubHosts {
  std::string api_base = "https://api.github.com";
  std::string web_base = "https://github.com";  // canonical repository and archive URLs
  std::string archive_base = "https://codeload.github.com";
  std::string raw_base = "https://raw.githubusercontent.com";
  std::string gist_base = "https://gist.github.com";

  // Whether the URL's host is one of the hosts above (or "www." + the web host).
  bool is_github_host(std::string_view url) const;
};

// The archive mirror used when neither the settings nor the environment name
// one: none, so source archives come from GitHub itself unless the user names
// a mirror (an archive carries no digest to check a third party's copy against).
inline constexpr std::string_view kBuiltinArchiveMirror = "";
inline constexpr std::string_view kArchiveMirrorVariable = "KORVEL_GITHUB_ARCHIVE_MIRROR";

struct GithubResolver {
  std::optional<std::string> asset_pattern;
  std::optional<std::string> branch;          // replaces the default-branch lookup
  std::optional<std::string> archive_mirror;  // replaces the environment and built-in mirror
  std::shared_ptr<const SiteFetcher> fetcher;
  std::shared_ptr<TokenProvider> token_provider;
  std::string os;              // "windows", "linux", or a macOS word
  bool all_assets = false;
  bool skip_releases = false;
  bool arm64 = false;
  CLibraryFamily libc = CLibraryFamily::unknown;  // breaks ties between glibc and musl builds
  GithubHosts hosts;
  const EnvLookup* env = &process_env();  // where the archive mirror variable is read
};

struct GithubRelease {
  std::vector<nlohmann::json> assets;
  std::string tag_name;  // the release's, else the tag asked for
};

Task<Result<std::vector<ResolvedTarget>>> resolve_github(const GithubResolver& resolver, std::string reference,
                                                         ResolverSettings settings);

// nullopt: no such release (any answer but a JSON object with status 200).
Task<Result<std::optional<GithubRelease>>> fetch_github_release(const GithubResolver& resolver, std::string owner,
                                                                std::string repo, std::string tag,
                                                                ResolverSettings settings);

// One REST API GET with the API headers; rate-limited and 5xx answers are failures.
Task<Result<JsonResponse>> github_api_get(const GithubResolver& resolver, std::string url,
                                          ResolverSettings settings);

// "GitHub API rate limit exceeded{}. ..." when the answer says the limit is
// used up (429 always, 403 with "x-ratelimit-remaining" exactly "0").
std::optional<std::string> check_github_rate_limit(const HeaderTextMap& headers, std::uint16_t status);

// The zip archive of a branch ("/archive/refs/heads/{}.zip") or of a tag
// ("/archive/refs/tags/{}.zip"), through the mirror, carrying its canonical URL
// in "x-korvel-canonical-url".
ResolvedTarget github_archive_target(const GithubResolver& resolver, std::string_view owner, std::string_view repo,
                                     std::string_view branch);
ResolvedTarget github_tag_archive_target(const GithubResolver& resolver, std::string_view owner,
                                         std::string_view repo, std::string_view tag);

// The URL through the mirror named by KORVEL_GITHUB_ARCHIVE_MIRROR (read on every
// call, the empty value included) or the built-in one; nullopt without a mirror.
std::optional<std::string> mirrored_archive_url(std::string_view url, const EnvLookup& env = process_env(),
                                                const GithubHosts& hosts = {});
bool is_github_archive_url(std::string_view url, const GithubHosts& hosts = {});
// nullopt when the URL is no archive URL or the prefix is empty or blank.
std::optional<std::string> prefix_mirror_url(std::string_view url, const std::optional<std::string>& prefix,
                                             const GithubHosts& hosts = {});

ResolvedTarget read_release_asset(const nlohmann::json& asset, const HeaderTextMap& headers);

// The best-scoring candidate (or every candidate with all_assets); an empty list
// when no candidate scores above 0. `repo` is the repository's name, whose
// words in an asset's name say nothing of its platform; among equal scores the
// build for the resolver's C library wins, then the first listed.
std::vector<ResolvedTarget> select_release_asset(const GithubResolver& resolver,
                                                 const std::vector<nlohmann::json>& assets,
                                                 std::string_view repo = {});

}  // namespace korvel
