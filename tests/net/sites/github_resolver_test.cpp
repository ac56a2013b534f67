#include <gtest/gtest.h>

#include <fmt/format.h>

#include "events/secret_registry.h"
#include "sites_fixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeGithub;

constexpr const char* kApi = "https://api.github.com";

std::string api(const std::string& path) { return kApi + path; }

json release_with(json assets, const char* tag = "v2.0") {
  json r{{"tag_name", tag}, {"name", tag}, {"draft", false}};
  if (!assets.is_null()) r["assets"] = std::move(assets);
  return r;
}

TEST(GithubResolver, ReleaseReferencesUseTheLatestOrTheTagPath) {
  FakeGithub gh;
  gh.fake->serve_json(api("/repos/o/r/releases/latest"), test::release_fixture("gh"));
  gh.fake->serve_json(api("/repos/o/r/releases/tags/Latest"), test::release_fixture("gh"));
  for (const char* ref : {"https://github.com/o/r/releases", "https://github.com/o/r/releases/latest",
                          "https://github.com/o/r/releases/tag/Latest"}) {
    auto r = gh.resolve(ref);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].filename, "gh_2.62.0_linux_amd64.tar.gz");
  }
  EXPECT_EQ(gh.fake->urls(), (std::vector<std::string>{api("/repos/o/r/releases/latest"),
                                                        api("/repos/o/r/releases/latest"),
                                                        api("/repos/o/r/releases/tags/Latest")}));
  const auto& call = gh.fake->calls()[0];
  EXPECT_EQ(call.timeout, 15s);
  EXPECT_EQ(call.headers.at("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(call.headers.at("User-Agent"), "krv-accelerator/1.0.0");
}

TEST(GithubResolver, MissingReleaseFails) {
  FakeGithub gh;
  gh.fake->serve_json(api("/repos/o/r/releases/tags/9.9"), json{{"message", "Not Found"}}, 404);
  gh.fake->serve_json(api("/repos/o/r/releases/tags/arr"), json::array(), 200);
  for (const char* ref : {"https://github.com/o/r/releases/tag/9.9", "https://github.com/o/r/releases/tag/arr"}) {
    auto r = gh.resolve(ref);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
    EXPECT_EQ(r.error().text(), "Release not found for o/r");
  }
}

TEST(GithubResolver, ReleaseWithoutAssetsFallsBackToItsTagsSourceArchive) {
  FakeGithub gh("ghp_archivetoken1");
  gh.env.set("KORVEL_GITHUB_ARCHIVE_MIRROR", "https://mirror.example///");
  gh.fake->serve_json(api("/repos/o/tool/releases/tags/v2.0"), release_with(json::array(), "v2.0"));
  gh.fake->serve_json(api("/repos/o/tool/releases/tags/1.0"), json{{"assets", json::array()}});
  auto r = gh.resolve("https://github.com/o/tool/releases/tag/v2.0");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const ResolvedTarget& t = (*r)[0];
  const std::string canonical = "https://github.com/o/tool/archive/refs/tags/v2.0.zip";
  EXPECT_EQ(t.url, "https://mirror.example/" + canonical);
  EXPECT_EQ(t.filename, "tool-2.0.zip");
  EXPECT_EQ(t.headers.at("x-korvel-canonical-url"), canonical);
  EXPECT_EQ(t.headers.count("Authorization"), 0u);  // a mirror gets no GitHub token
  EXPECT_EQ(t.size, std::nullopt);

  // No tag_name and no assets member: the tag asked for.
  auto untagged = gh.resolve("https://github.com/o/tool/releases/tag/1.0");
  ASSERT_TRUE(untagged.ok());
  EXPECT_EQ((*untagged)[0].url, "https://mirror.example/https://github.com/o/tool/archive/refs/tags/1.0.zip");
  EXPECT_EQ((*untagged)[0].filename, "tool-1.0.zip");
}

TEST(GithubResolver, RepositoryWithoutReleaseFallsBackToTheDefaultBranch) {
  FakeGithub gh;
  gh.resolver.archive_mirror = "";
  gh.fake->serve_json(api("/repos/o/r"), json{{"default_branch", "develop"}});
  auto r = gh.resolve("gh:o/r");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(gh.fake->urls(), (std::vector<std::string>{api("/repos/o/r/releases/latest"), api("/repos/o/r")}));
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].url, "https://github.com/o/r/archive/refs/heads/develop.zip");
  EXPECT_EQ((*r)[0].filename, "r-develop.zip");

  FakeGithub none;
  none.resolver.archive_mirror = "";
  auto main = none.resolve("o/r");
  ASSERT_TRUE(main.ok());
  EXPECT_EQ((*main)[0].url, "https://github.com/o/r/archive/refs/heads/main.zip");
}

TEST(GithubResolver, RepositorySettingsSkipRequests) {
  FakeGithub gh;
  gh.resolver.skip_releases = true;
  gh.resolver.branch = "feature/x";
  gh.resolver.archive_mirror = "";
  auto r = gh.resolve("https://github.com/o/r.git");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(gh.fake->calls().empty());
  EXPECT_EQ((*r)[0].url, "https://github.com/o/r/archive/refs/heads/feature/x.zip");
  EXPECT_EQ((*r)[0].filename, "r-feature_x.zip");
}

TEST(GithubResolver, RepositoryWithAReleasePicksItsAsset) {
  FakeGithub gh;
  gh.resolver.arm64 = true;
  gh.fake->serve_json(api("/repos/sharkdp/bat/releases/latest"), test::release_fixture("bat"));
  auto r = gh.resolve("https://github.com/sharkdp/bat");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].filename, "bat-v0.24.0-aarch64-unknown-linux-gnu.tar.gz");
  EXPECT_EQ(gh.fake->calls().size(), 1u);
}

struct LimitCase {
  const char* name;
  std::uint16_t status;
  HeaderTextMap headers;
  const char* failure;  // "" when the answer is handled as any other; {} is the URL
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class RateLimitedApi : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RateLimitedApi, EndsTheResolution) {
  const LimitCase& c = GetParam();
  for (const char* ref : {"https://github.com/o/r/releases", "gh:o/r", "https://github.com/o/r/tree/main/d"}) {
    FakeGithub gh;
    for (const char* path : {"/repos/o/r/releases/latest", "/repos/o/r/contents/d?ref=main"}) {
      gh.fake->serve_json(api(path), json{{"message", "API rate limit exceeded"}}, c.status, c.headers);
    }
    auto r = gh.resolve(ref);
    if (std::string(c.failure).empty()) {
      if (!r.ok()) {
        EXPECT_EQ(r.error().text(), "Release not found for o/r") << ref;
      }
      continue;
    }
    ASSERT_FALSE(r.ok()) << ref;
    EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
    EXPECT_EQ(r.error().text(), fmt::format(fmt::runtime(c.failure), gh.fake->urls().at(0))) << ref;
    EXPECT_EQ(gh.fake->calls().size(), 1u) << ref;  // no fallback request
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RateLimitedApi,
    ::testing::Values(
        LimitCase{"403 none remaining", 403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1767225600"}},
                  "GitHub API rate limit exceeded (resets at epoch 1767225600). Set GITHUB_TOKEN or sign in with "
                  "'gh auth login' for higher limits."},
        LimitCase{"429 without headers", 429, {},
                  "GitHub API rate limit exceeded. Set GITHUB_TOKEN or sign in with 'gh auth login' for higher "
                  "limits."},
        LimitCase{"500", 500, {}, "Request failed for {}: HTTP status 500"},
        LimitCase{"503 after retries", 503, {},
                  "Request failed for {}: HTTP status 503"},
        LimitCase{"403 with requests left", 403, {{"x-ratelimit-remaining", "12"}}, ""},
        LimitCase{"403 without the header", 403, {}, ""}));

TEST(CheckGithubRateLimit, OnlyExhaustedLimits) {
  EXPECT_TRUE(check_github_rate_limit({{"x-ratelimit-remaining", "0"}}, 403).has_value());
  EXPECT_FALSE(check_github_rate_limit({{"x-ratelimit-remaining", "00"}}, 403).has_value());
  EXPECT_FALSE(check_github_rate_limit({{"x-ratelimit-remaining", "0"}}, 200).has_value());
  EXPECT_FALSE(check_github_rate_limit({{"x-ratelimit-remaining", "0"}}, 404).has_value());
}

TEST(GithubResolver, ApiRequestFailureEndsTheResolution) {
  FakeGithub gh;
  gh.fake->fail(api("/repos/o/r/releases/latest"), Outcome::failure("Request failed for x: refused"));
  auto r = gh.resolve("gh:o/r");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Request failed for x: refused");
}

json file_entry(const std::string& dir, const std::string& name, json size = 10) {
  return json{{"type", "file"},
              {"name", name},
              {"path", dir + "/" + name},
              {"size", std::move(size)},
              {"url", fmt::format("{}/repos/o/r/contents/{}/{}?ref=main", kApi, dir, name)},
              {"download_url", fmt::format("https://raw.githubusercontent.com/o/r/main/{}/{}", dir, name)}};
}

json dir_entry(const std::string& dir, const std::string& name) {
  return json{{"type", "dir"},
              {"name", name},
              {"path", dir + "/" + name},
              {"url", fmt::format("{}/repos/o/r/contents/{}/{}?ref=main", kApi, dir, name)},
              {"download_url", nullptr}};
}

std::string listing_url(const std::string& dir) { return api("/repos/o/r/contents/" + dir + "?ref=main"); }

TEST(GithubResolver, TreeWalkListsFilesDepthFirst) {
  FakeGithub gh("ghp_treetoken999");
  json top = json::array({file_entry("docs", "a.md", 120), dir_entry("docs", "img"), file_entry("docs", "b.md", -1),
                          json{{"type", "dir"}, {"name", "nourl"}}, json{{"type", "file"}, {"name", "nolink"}},
                          json{{"type", "symlink"}, {"name", "l"}, {"download_url", "https://x/l"}}, json(3)});
  top.push_back(file_entry("docs", "../escape.sh"));
  gh.fake->serve_json(listing_url("docs"), top);
  gh.fake->serve_json(listing_url("docs/img"), json::array({file_entry("docs/img", "logo.png", 2048)}));
  auto r = gh.resolve("https://github.com/o/r/tree/main/docs");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].url, "https://raw.githubusercontent.com/o/r/main/docs/a.md");
  EXPECT_EQ((*r)[0].filename, "a.md");
  EXPECT_EQ((*r)[0].size, 120u);
  EXPECT_EQ((*r)[1].filename, "b.md");
  EXPECT_EQ((*r)[1].size, std::nullopt);
  EXPECT_EQ((*r)[2].filename, "escape.sh");
  EXPECT_EQ((*r)[3].filename, "logo.png");
  for (const ResolvedTarget& t : *r) {
    EXPECT_EQ(t.headers.at("Authorization"), "Bearer ghp_treetoken999");  // raw host is GitHub's
    EXPECT_EQ(t.headers.count("Accept"), 0u);
    EXPECT_EQ(t.digest, std::nullopt);
  }
  EXPECT_EQ(gh.fake->urls(), (std::vector<std::string>{listing_url("docs"), listing_url("docs/img")}));
}

TEST(GithubResolver, TreeWalkStopsWhenTooManyDirectoriesWait) {
  for (int subdirs : {65, 66}) {
    FakeGithub gh;
    json top = json::array({file_entry("d", "top.txt")});
    for (int i = 0; i < subdirs; ++i) {
      const std::string name = fmt::format("s{}", i);
      top.push_back(dir_entry("d", name));
      gh.fake->serve_json(listing_url("d/" + name), json::array({file_entry("d/" + name, "f")}));
    }
    gh.fake->serve_json(listing_url("d"), top);
    auto r = gh.resolve("https://github.com/o/r/tree/main/d");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), subdirs == 65 ? 66u : 1u) << subdirs;
  }
}

// A contents API may answer every listing with another subdirectory, or with
// more directories than any tree to download holds: the walk ends with an
// error after a bounded number of listings, never follows it to the end.
TEST(GithubResolver, TreeWalkIsBoundedInDepthAndListings) {
  {
    // Every directory below d holds a file and a subdirectory, without end.
    FakeGithub gh;
    gh.fake->serve_json_by([](const std::string& url) -> std::optional<JsonResponse> {
      const std::string head = api("/repos/o/r/contents/");
      const std::string tail = "?ref=main";
      if (!url.starts_with(head + "d") || !url.ends_with(tail)) return std::nullopt;
      const std::string dir = url.substr(head.size(), url.size() - head.size() - tail.size());
      return JsonResponse{json::array({file_entry(dir, "f"), dir_entry(dir, "s")}), {}, 200};
    });
    auto r = gh.resolve("https://github.com/o/r/tree/main/d");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Directory tree of o/r is deeper than 50 levels");
    EXPECT_EQ(gh.fake->urls().size(), 51u);  // the named directory and 50 levels below it
  }
  {
    // 60 chains of 20 directories each: 1,221 listings, never deeper than 21
    // levels and never more than 60 directories waiting.
    FakeGithub gh;
    json top = json::array();
    for (int chain = 0; chain < 60; ++chain) {
      std::string dir = fmt::format("d/c{}", chain);
      top.push_back(dir_entry("d", fmt::format("c{}", chain)));
      for (int level = 0; level < 20; ++level) {
        gh.fake->serve_json(listing_url(dir), json::array({dir_entry(dir, "s")}));
        dir += "/s";
      }
    }
    gh.fake->serve_json(listing_url("d"), top);
    auto r = gh.resolve("https://github.com/o/r/tree/main/d");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Directory tree of o/r has more than 1000 directories");
    EXPECT_EQ(gh.fake->urls().size(), 1000u);
  }
}

TEST(GithubResolver, TreeNamingAFileYieldsNothing) {
  FakeGithub gh;
  gh.fake->serve_json(listing_url("README.md"), file_entry("", "README.md"));
  auto r = gh.resolve("https://github.com/o/r/tree/main/README.md");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(GithubResolver, TreeListingFailureDropsWhatWasFound) {
  FakeGithub gh;
  gh.fake->serve_json(listing_url("d"), json::array({file_entry("d", "a"), dir_entry("d", "s")}));
  gh.fake->fail(listing_url("d/s"), Outcome::failure("Request failed for y: reset"));
  auto r = gh.resolve("https://github.com/o/r/tree/main/d");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Request failed for y: reset");
}

struct PassCase {
  const char* reference;
  const char* url;
  std::optional<std::string> filename;
  bool authorized;
};

TEST(GithubResolver, FilesGistsAndOtherUrlsPassThroughWithoutRequests) {
  const PassCase cases[] = {
      {"https://github.com/o/r/releases/download/1.0/dir/tool.zip?raw=1",
       "https://github.com/o/r/releases/download/1.0/dir/tool.zip?raw=1", "tool.zip", true},
      {"https://github.com/o/r/blob/main/docs/readme.md?plain=1",
       "https://raw.githubusercontent.com/o/r/main/docs/readme.md?plain=1", "readme.md", true},
      {"https://gist.github.com/alice/0a1b2c", "https://gist.github.com/alice/0a1b2c", std::nullopt, true},
      {"https://downloads.example.org/tool.tar.gz", "https://downloads.example.org/tool.tar.gz", std::nullopt, false},
      {"just some text", "just some text", std::nullopt, false},
  };
  for (const PassCase& c : cases) {
    FakeGithub gh("ghp_passtoken42");
    auto r = gh.resolve(c.reference);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    const ResolvedTarget& t = (*r)[0];
    EXPECT_EQ(t.url, c.url);
    EXPECT_EQ(t.filename, c.filename) << c.reference;
    EXPECT_EQ(t.headers.count("Authorization"), c.authorized ? 1u : 0u) << c.reference;
    EXPECT_EQ(t.headers.at("User-Agent"), "krv-accelerator/1.0.0");
    EXPECT_EQ(t.kind, TargetKind::Github);
    EXPECT_TRUE(gh.fake->calls().empty());
  }
}

TEST(GithubResolver, TokenIsASecretBeforeAnyRequest) {
  FakeGithub gh("ghp_neverprinted_5150");
  gh.fake->serve_json(api("/repos/o/r/releases/latest"), release_with(json::array()));
  (void)gh.resolve("https://github.com/o/r/releases");
  const auto secrets = registered_secrets_snapshot();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "ghp_neverprinted_5150"), secrets.end());
  EXPECT_EQ(gh.fake->calls()[0].headers.at("Authorization"), "Bearer ghp_neverprinted_5150");
}

TEST(SiteRequestHeaders, UserAgentTokenAndAccept) {
  test::FixedTokenProvider none;
  EXPECT_EQ(site_request_headers(TokenKind::github, none), (HeaderTextMap{{"User-Agent", "krv-accelerator/1.0.0"}}));
  EXPECT_EQ(github_api_headers(TokenKind::hf, none), (HeaderTextMap{{"User-Agent", "krv-hf-accelerator/1.0.0"}}));
  test::FixedTokenProvider some("hf_tokenvalue");
  EXPECT_EQ(github_api_headers(TokenKind::github, some),
            (HeaderTextMap{{"User-Agent", "krv-accelerator/1.0.0"},
                           {"Authorization", "Bearer hf_tokenvalue"},
                           {"Accept", "application/vnd.github.v3+json"}}));
}

struct MirrorCase {
  const char* name;
  std::optional<std::string> variable;  // KORVEL_GITHUB_ARCHIVE_MIRROR
  std::optional<std::string> setting;   // archive_mirror
  const char* url;
};

TEST(GithubArchiveTarget, MirrorComesFromTheSettingThenTheVariableElseNone) {
  const std::string canonical = "https://github.com/o/r/archive/refs/heads/main.zip";
  const MirrorCase cases[] = {
      {"none named", std::nullopt, std::nullopt, "https://github.com/o/r/archive/refs/heads/main.zip"},
      {"variable", "https://m.example/gh///", std::nullopt, "https://m.example/gh/https://github.com/o/r/archive/refs/heads/main.zip"},
      {"empty variable", "", std::nullopt, "https://github.com/o/r/archive/refs/heads/main.zip"},
      {"blank variable", "  ", std::nullopt, "https://github.com/o/r/archive/refs/heads/main.zip"},
      {"setting wins", "https://m.example/", "https://s.example", "https://s.example/https://github.com/o/r/archive/refs/heads/main.zip"},
      {"empty setting", "https://m.example/", "", "https://github.com/o/r/archive/refs/heads/main.zip"},
  };
  for (const MirrorCase& c : cases) {
    FakeGithub gh("ghp_mirrortoken77");
    if (c.variable) gh.env.set("KORVEL_GITHUB_ARCHIVE_MIRROR", *c.variable);
    gh.resolver.archive_mirror = c.setting;
    const ResolvedTarget t = github_archive_target(gh.resolver, "o", "r", "main");
    EXPECT_EQ(t.url, c.url) << c.name;
    EXPECT_EQ(t.headers.at("x-korvel-canonical-url"), canonical) << c.name;
    EXPECT_EQ(t.headers.count("Authorization"), t.url == canonical ? 1u : 0u) << c.name;
  }
}

TEST(IsGithubArchiveUrl, WebAndArchiveHostsWithAnArchivePath) {
  EXPECT_TRUE(is_github_archive_url("https://GITHUB.com/o/r/archive/refs/heads/main.zip"));
  EXPECT_TRUE(is_github_archive_url("https://www.github.com/o/r/archive/v1.zip"));
  EXPECT_TRUE(is_github_archive_url("https://codeload.github.com/o/r/archive/main.zip"));
  EXPECT_FALSE(is_github_archive_url("https://github.com/o/r/archives/main.zip"));
  EXPECT_FALSE(is_github_archive_url("https://example.com/o/r/archive/main.zip"));
  EXPECT_FALSE(is_github_archive_url("github.com/o/r/archive/main.zip"));
  GithubHosts loopback;
  loopback.web_base = "http://127.0.0.1:8123";
  EXPECT_TRUE(is_github_archive_url("http://127.0.0.1:8123/o/r/archive/refs/tags/v1.zip", loopback));
  EXPECT_FALSE(is_github_archive_url("http://127.0.0.1:9000/o/r/archive/refs/tags/v1.zip", loopback));
  EXPECT_EQ(prefix_mirror_url("https://github.com/o/r/archive/x.zip", std::string("https://m.example"), loopback),
            std::nullopt);
}

}  // namespace
}  // namespace korvel
