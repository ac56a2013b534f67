/*
 * Turns a parsed GitHub reference into download targets. Asset, raw, gist and unrecognised
 * references become a target without any request, while releases, repositories and directory trees
 * are read through github_api_get, which turns rate-limited and 5xx answers into failures and
 * hands other statuses on for its callers to interpret. Release assets are filtered, ranked and
 * reduced to one target unless all of them are wanted, and a source archive stands in where a
 * release has no assets. Targets leaving resolve_github from this code go through finish, which
 * drops the token for foreign hosts. Resolver settings are only read, so nothing is cached between
 * calls.
 */
#include "net/sites/github.h"

#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "net/sites/artifact_name.h"
#include "net/sites/asset_score.h"
#include "net/sites/github_ref.h"
#include "core/url.h"

namespace korvel {
namespace {

using Targets = std::vector<ResolvedTarget>;

// Directories still waiting when the walk stops going deeper.
constexpr std::size_t kMaxWaitingDirectories = 65;
// How far below the named directory a walk goes, and how many directories it
// lists, before it fails: a contents API that answers every listing with
// another subdirectory would otherwise be followed without end.
constexpr std::uint32_t kMaxTreeDepth = 50;
// Depth alone does not bound a wide tree, so listings are counted across the whole walk as well.
constexpr std::size_t kMaxTreeListings = 1000;

// A directory of a tree walk waiting to be listed; depth 0 is the named one.
struct WaitingDir {
  std::string path;
  std::uint32_t depth = 0;
};

// An absent size, a floating-point number or a negative value gives nullopt, so a caller never
// sees a made-up length. The JSON library reports unsigned values as integers too, so they are
// read first; going through int64_t would spoil values above its maximum.
std::optional<std::uint64_t> size_member(const nlohmann::json& object) {
  auto it = object.find("size");
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t signed_size = it->get<std::int64_t>();
  if (signed_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_size);
}

std::optional<std::string> name_of(const nlohmann::json& object) {
  const std::string* name = json_string_member(object, "name");
  return name ? artifact_file_name(*name) : std::nullopt;
}

// A credential goes only to the GitHub service itself.
ResolvedTarget finish(ResolvedTarget t, const GithubHosts& hosts) {
  t.kind = TargetKind::Github;
  // The check reads the target's final URL, so t.url must be set before this call. Release assets
  // and directory entries carry URLs taken from API answers, which may name any host.
  if (!hosts.is_github_host(t.url)) t.headers.erase("Authorization");
  return t;
}

// The token header is added without looking at the URL and finish removes it again where needed,
// so even an unrecognised reference to another host can come through here.
ResolvedTarget passthrough(const GithubResolver& resolver, std::string url, std::optional<std::string> filename) {
  ResolvedTarget t;
  t.url = std::move(url);
  t.filename = std::move(filename);
  t.headers = site_request_headers(TokenKind::github, *resolver.token_provider);
  return finish(std::move(t), resolver.hosts);
}

std::string api_url(const GithubResolver& resolver, std::string_view path) {
  return resolver.hosts.api_base + std::string(path);
}

// Unlike resolve_repo, this never falls back to a branch: a missing release is an error because
// the reference asked for one.
Task<Result<Targets>> resolve_release(const GithubResolver& resolver, const GithubRef::Release& ref,
                                      ResolverSettings settings) {
  Result<std::optional<GithubRelease>> found =
      co_await fetch_github_release(resolver, ref.owner, ref.repo, ref.tag, settings);
  if (!found) co_return found.error();
  if (!found->has_value()) co_return Outcome::failure(fmt::format("Release not found for {}/{}", ref.owner, ref.repo));
  const GithubRelease& release = **found;
  // Having assets settles the matter. When none of them scores for this platform the result is an
  // empty list, not the source archive.
  if (!release.assets.empty()) co_return select_release_asset(resolver, release.assets, ref.repo);
  // A release without assets: the source archive of its tag.
  co_return Targets{github_tag_archive_target(resolver, ref.owner, ref.repo, release.tag_name)};
}

Task<Result<std::string>> default_branch(const GithubResolver& resolver, const GithubRef::Repo& ref,
                                         ResolverSettings settings) {
  // A configured branch is taken as it is and saves the API request.
  if (resolver.branch) co_return *resolver.branch;
  Result<JsonResponse> answer =
      co_await github_api_get(resolver, api_url(resolver, fmt::format("/repos/{}/{}", ref.owner, ref.repo)), settings);
  if (!answer) co_return answer.error();
  // A 4xx answer that is not a rate limit also gets this far. It normally has no "default_branch"
  // member, so the guess "main" is used instead of failing.
  const std::string* branch = json_string_member(answer->value, "default_branch");
  co_return branch && !branch->empty() ? *branch : std::string("main");
}

// Tries the latest release first and falls through to the branch archive when there is no release
// or it has no assets. A failed request ends the resolution instead of falling through, so a rate
// limit is not hidden behind an archive.
Task<Result<Targets>> resolve_repo(const GithubResolver& resolver, const GithubRef::Repo& ref,
                                   ResolverSettings settings) {
  if (!resolver.skip_releases) {
    Result<std::optional<GithubRelease>> found =
        co_await fetch_github_release(resolver, ref.owner, ref.repo, "latest", settings);
    if (!found) co_return found.error();
    if (found->has_value() && !(*found)->assets.empty()) {
      co_return select_release_asset(resolver, (*found)->assets, ref.repo);
    }
  }
  Result<std::string> branch = co_await default_branch(resolver, ref, settings);
  if (!branch) co_return branch.error();
  co_return Targets{github_archive_target(resolver, ref.owner, ref.repo, *branch)};
}

// One listing's entries: files become targets, directories go on the stack.
void read_listing(const nlohmann::json& listing, const WaitingDir& dir, const HeaderTextMap& headers,
                  const GithubHosts& hosts, std::vector<WaitingDir>& stack, Targets& out) {
  for (const nlohmann::json& entry : listing) {
    const std::string* type = json_string_member(entry, "type");
    if (type == nullptr) continue;
    if (*type == "dir") {
      const std::string* name = json_string_member(entry, "name");
      // The entry's "url" must be present but is not followed. The child path is built from the
      // parent's path and the name, so "src" with an entry "net" queues "src/net" one level
      // deeper.
      if (name != nullptr && json_string_member(entry, "url") != nullptr) {
        stack.push_back({fmt::format("{}/{}", dir.path, *name), dir.depth + 1});
      }
    } else if (*type == "file") {
      const std::string* download = json_string_member(entry, "download_url");
      if (download == nullptr) continue;
      ResolvedTarget t;
      t.url = *download;
      t.filename = name_of(entry);
      t.size = size_member(entry);
      t.headers = headers;
      // Each file is checked on its own, since every download_url may point to a different host.
      out.push_back(finish(std::move(t), hosts));
    }
  }
}

// Walks depth first with an explicit stack instead of recursion: the subdirectory listed last is
// read next. Requests run one after another, and files keep the order in which their listings
// arrive.
Task<Result<Targets>> walk_tree(const GithubResolver& resolver, const GithubRef::Tree& ref, ResolverSettings settings) {
  const HeaderTextMap headers = site_request_headers(TokenKind::github, *resolver.token_provider);
  Targets out;
  std::vector<WaitingDir> stack{{ref.path, 0}};
  std::size_t listings = 0;
  while (!stack.empty()) {
    WaitingDir dir = std::move(stack.back());
    stack.pop_back();
    // Tested after the pop, so the directory in hand is not counted: with 66 on the stack, 65
    // remain and the loop ends. The files gathered so far are then returned as a success, unlike
    // the two limits below.
    if (stack.size() >= kMaxWaitingDirectories) break;
    // Depth 50 is still listed; a directory at depth 51 ends the walk with a failure.
    if (dir.depth > kMaxTreeDepth) {
      co_return Outcome::failure(fmt::format("Directory tree of {}/{} is deeper than {} levels", ref.owner,
                                             ref.repo, kMaxTreeDepth));
    }
    // Counted before the request, so the 1000th listing is made and the 1001st is refused without
    // contacting the server.
    if (++listings > kMaxTreeListings) {
      co_return Outcome::failure(fmt::format("Directory tree of {}/{} has more than {} directories", ref.owner,
                                             ref.repo, kMaxTreeListings));
    }
    const std::string url =
        api_url(resolver, fmt::format("/repos/{}/{}/contents/{}?ref={}", ref.owner, ref.repo, dir.path, ref.ref));
    Result<JsonResponse> listing = co_await github_api_get(resolver, url, settings);
    // One failed listing discards the files already collected, so a request error never yields a
    // partial tree.
    if (!listing) co_return listing.error();
    // An answer that is not an array, such as a JSON error object, adds nothing and the walk goes
    // on.
    if (listing->value.is_array()) read_listing(listing->value, dir, headers, resolver.hosts, stack, out);
  }
  co_return out;
}

}  // namespace

std::optional<std::string> check_github_rate_limit(const HeaderTextMap& headers, std::uint16_t status) {
  if (status != 429 && status != 403) return std::nullopt;
  auto remaining = headers.find("x-ratelimit-remaining");
  // A 403 without the exhausted counter is an ordinary refusal and must not be reported as a rate
  // limit; a 429 needs no header to count.
  const bool exceeded = status == 429 || (remaining != headers.end() && remaining->second == "0");
  if (!exceeded) return std::nullopt;
  auto reset = headers.find("x-ratelimit-reset");
  const std::string when = reset != headers.end() ? fmt::format(" (resets at epoch {})", reset->second) : "";
  return fmt::format(
      "GitHub API rate limit exceeded{}. Set GITHUB_TOKEN or sign in with 'gh auth login' for higher limits.", when);
}

Task<Result<JsonResponse>> github_api_get(const GithubResolver& resolver, std::string url, ResolverSettings settings) {
  const HeaderTextMap headers = github_api_headers(TokenKind::github, *resolver.token_provider);
  Result<JsonResponse> answer = co_await resolver.fetcher->get_json(url, headers, settings.request_timeout);
  if (!answer) co_return answer.error();
  if (std::optional<std::string> limited = check_github_rate_limit(answer->headers, answer->status)) {
    co_return Outcome::failure(std::move(*limited));
  }
  if (answer->status >= 500) {
    co_return Outcome::failure(
        fmt::format("Request failed for {}: HTTP status {}", mask_url_credentials(url), answer->status));
  }
  // Other 4xx answers are returned as successes so that callers can give them meaning:
  // fetch_github_release reads a 404 as "no such release".
  co_return answer;
}

Task<Result<std::optional<GithubRelease>>> fetch_github_release(const GithubResolver& resolver, std::string owner,
                                                                std::string repo, std::string tag,
                                                                ResolverSettings settings) {
  const std::string path = tag.empty() || tag == "latest"
                               ? fmt::format("/repos/{}/{}/releases/latest", owner, repo)
                               : fmt::format("/repos/{}/{}/releases/tags/{}", owner, repo, tag);
  Result<JsonResponse> answer = co_await github_api_get(resolver, api_url(resolver, path), settings);
  if (!answer) co_return answer.error();
  std::optional<GithubRelease> found;
  // This is a success holding an empty optional, which lets callers tell a missing release from a
  // failed request.
  if (!answer->value.is_object() || answer->status != 200) co_return found;
  GithubRelease& release = found.emplace();
  auto assets = answer->value.find("assets");
  if (assets != answer->value.end() && assets->is_array()) {
    // Moves the asset objects out of the answer to avoid deep copies. The array's elements are
    // spent afterwards, so only other members may be read from here on.
    release.assets.assign(std::make_move_iterator(assets->begin()), std::make_move_iterator(assets->end()));
  }
  const std::string* tag_name = json_string_member(answer->value, "tag_name");
  release.tag_name = tag_name ? *tag_name : tag;
  co_return found;
}

// Copies the headers unfiltered, token included, so a caller must pass the result through finish
// once the URL is known. An asset that is not an object gives a target with an empty URL.
ResolvedTarget read_release_asset(const nlohmann::json& asset, const HeaderTextMap& headers) {
  ResolvedTarget t;
  t.headers = headers;
  t.kind = TargetKind::Github;
  if (!asset.is_object()) return t;
  if (const std::string* url = json_string_member(asset, "browser_download_url")) t.url = *url;
  t.filename = name_of(asset);
  t.size = size_member(asset);
  if (const std::string* digest = json_string_member(asset, "digest")) {
    const std::string_view trimmed = trim_unicode(*digest);
    // A blank digest is left unset, so it is not mistaken for a checksum.
    if (!trimmed.empty()) t.digest = std::string(trimmed);
  }
  return t;
}

std::vector<ResolvedTarget> select_release_asset(const GithubResolver& resolver,
                                                 const std::vector<nlohmann::json>& assets, std::string_view repo) {
  const HeaderTextMap headers = site_request_headers(TokenKind::github, *resolver.token_provider);
  // Points into the caller's assets, which must stay unchanged until the function returns.
  std::vector<const nlohmann::json*> candidates;
  if (resolver.asset_pattern) {
    for (const nlohmann::json& asset : assets) {
      const std::string* name = json_string_member(asset, "name");
      if (name != nullptr && asset_name_matches(*name, *resolver.asset_pattern)) candidates.push_back(&asset);
    }
  }
  // A pattern that matches nothing is dropped, and all assets compete as if none had been given.
  if (candidates.empty()) {
    for (const nlohmann::json& asset : assets) candidates.push_back(&asset);
  }
  Targets out;
  if (resolver.all_assets) {
    for (const nlohmann::json* asset : candidates) out.push_back(finish(read_release_asset(*asset, headers), resolver.hosts));
    return out;
  }
  // The best score, then the build for the machine's C library; the first listed among equals.
  const nlohmann::json* best = nullptr;
  std::pair<std::int32_t, std::int32_t> best_rank{std::numeric_limits<std::int32_t>::min(), 0};
  for (const nlohmann::json* asset : candidates) {
    const std::string* name = json_string_member(*asset, "name");
    const std::string_view text = name ? std::string_view(*name) : std::string_view();
    // Pairs compare the score first and the C library rank only on a tie: (80, 1) beats (80, 0),
    // but (90, 0) beats both. An asset without a name is scored as empty text.
    const std::pair<std::int32_t, std::int32_t> rank{
        score_release_asset(text, false, resolver.os, resolver.arm64, repo),
        c_library_rank(text, resolver.os, repo, resolver.libc)};
    // The strict comparison keeps the earlier asset when both numbers are equal.
    if (rank > best_rank) {
      best = asset;
      best_rank = rank;
    }
  }
  // Score 0 means the asset cannot serve this platform: a side file or another system's build.
  if (best != nullptr && best_rank.first > 0) out.push_back(finish(read_release_asset(*best, headers), resolver.hosts));
  return out;
}

// The resolver is held by reference across every suspension, so it must outlive the task. The
// parsed reference lives in this coroutine's frame, which keeps the parts handed to the awaited
// helpers valid.
Task<Result<std::vector<ResolvedTarget>>> resolve_github(const GithubResolver& resolver, std::string reference,
                                                         ResolverSettings settings) {
  GithubRef ref = parse_github_url(reference);
  if (auto* asset = std::get_if<GithubRef::Asset>(&ref.value)) {
    co_return Targets{passthrough(resolver, asset->url, artifact_file_name(asset->file))};
  }
  if (auto* raw = std::get_if<GithubRef::Raw>(&ref.value)) {
    co_return Targets{passthrough(resolver, raw->url, artifact_file_name(raw->filename))};
  }
  if (auto* gist = std::get_if<GithubRef::Gist>(&ref.value)) co_return Targets{passthrough(resolver, gist->url, {})};
  if (auto* other = std::get_if<GithubRef::Other>(&ref.value)) co_return Targets{passthrough(resolver, other->text, {})};
  if (auto* release = std::get_if<GithubRef::Release>(&ref.value)) co_return co_await resolve_release(resolver, *release, settings);
  if (auto* repo = std::get_if<GithubRef::Repo>(&ref.value)) co_return co_await resolve_repo(resolver, *repo, settings);
  // Tree is the one alternative left here. A new alternative needs its own branch above, or
  // std::get throws.
  co_return co_await walk_tree(resolver, std::get<GithubRef::Tree>(ref.value), settings);
}

}  // namespace korvel
