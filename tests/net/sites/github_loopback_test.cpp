// The GitHub resolver over the production fetcher, with the REST API and the web
// host on the loopback test server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../net_fixture.h"
#include "sites_fixture.h"
#include "support/test_server.h"

namespace korvel {
namespace {

using nlohmann::json;
using test::TestServer;

constexpr const char* kToken = "ghp_loopbackToken0042";

struct LoopbackGithub : test::RecordingClients {
  TestServer server;
  GithubResolver resolver;
  EnvSnapshot env;

  // The web host (repository pages, downloads, archives) is the API server
  // unless another origin is given.
  explicit LoopbackGithub(const json& routes, const std::string& web_origin = "")
      : server(json{{"routes", routes}}) {
    resolver.fetcher = make_site_fetcher(clients);
    resolver.token_provider = std::make_shared<test::FixedTokenProvider>(kToken);
    resolver.os = "linux";
    resolver.hosts.api_base = server.origin();
    resolver.hosts.web_base = web_origin.empty() ? server.origin() : web_origin;
    resolver.env = &env;
  }

  Result<std::vector<ResolvedTarget>> resolve(const std::string& reference) {
    Runtime rt;
    return rt.block_on(resolve_github(resolver, reference, ResolverSettings{}));
  }
};

// The fixture with its download links on the given web origin.
json release_on(const std::string& name, const std::string& web_origin) {
  std::string text = test::release_fixture(name).dump();
  for (std::size_t at = text.find("https://github.com"); at != std::string::npos;
       at = text.find("https://github.com", at)) {
    text.replace(at, 18, web_origin);
  }
  return json::parse(text);
}

TEST(GithubLoopback, MixedReleasePicksTheMachinesBuild) {
  TestServer web(json::object());
  const json fixture = release_on("ripgrep", web.origin());
  json routes;
  // The shorthand lower-cases the names; the real API does not mind.
  routes["/repos/burntsushi/ripgrep/releases/latest"] = {{"json", fixture}};
  for (bool arm64 : {false, true}) {
    LoopbackGithub gh(routes, web.origin());
    gh.resolver.arm64 = arm64;
    auto r = gh.resolve("gh:BurntSushi/ripgrep");
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    const ResolvedTarget& t = (*r)[0];
    const std::string name = arm64 ? "ripgrep-14.1.1-aarch64-unknown-linux-gnu.tar.gz"
                                   : "ripgrep-14.1.1-x86_64-unknown-linux-musl.tar.gz";
    json expected;
    for (const json& a : fixture["assets"]) {
      if (a["name"] == name) expected = a;
    }
    EXPECT_EQ(t.filename, name);
    EXPECT_EQ(t.url, web.url("/BurntSushi/ripgrep/releases/download/14.1.1/" + name));
    EXPECT_EQ(t.size, expected["size"].get<std::uint64_t>());
    EXPECT_EQ(t.digest, expected["digest"].get<std::string>());
    EXPECT_EQ(t.headers.at("Authorization"), std::string("Bearer ") + kToken);

    const auto requests = gh.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("accept"), "application/vnd.github.v3+json");
    EXPECT_EQ(requests[0].header("user-agent"), "krv-accelerator/1.0.0");
    EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kToken);
  }
}

TEST(GithubLoopback, ReleaseWithOnlyOtherProcessorsBuildsGivesNoTarget) {
  json release = test::release_fixture("bat");
  json kept = json::array();
  for (const json& a : release["assets"]) {
    const std::string name = a["name"];
    if (name.find("x86_64") == std::string::npos && name.find("amd64") == std::string::npos &&
        name.find("i686") == std::string::npos) {
      kept.push_back(a);
    }
  }
  release["assets"] = kept;
  json routes;
  routes["/repos/sharkdp/bat/releases/tags/v0.24.0"] = {{"json", release}};
  LoopbackGithub gh(routes);
  auto r = gh.resolve("https://github.com/sharkdp/bat/releases/tag/v0.24.0");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->empty());
}

TEST(GithubLoopback, TreeWalk) {
  TestServer raw_host(json::object());
  auto file = [&](const std::string& path, std::uint64_t size) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return json{{"type", "file"}, {"name", name}, {"path", path}, {"size", size},
                {"sha", "3f786850e387550fdab836ed7e6dc881de23001b"},
                {"url", "https://api.github.com/repos/o/r/contents/" + path + "?ref=main"},
                {"download_url", raw_host.url("/o/r/main/" + path)}};
  };
  json top = json::array({file("docs/index.md", 812),
                          json{{"type", "dir"}, {"name", "guide"}, {"path", "docs/guide"},
                               {"url", "https://api.github.com/repos/o/r/contents/docs/guide?ref=main"},
                               {"download_url", nullptr}},
                          file("docs/faq.md", 95)});
  json routes;
  routes["/repos/o/r/contents/docs?ref=main"] = {{"json", top}};
  routes["/repos/o/r/contents/docs/guide?ref=main"] = {{"json", json::array({file("docs/guide/install.md", 2040)})}};
  LoopbackGithub gh(routes);
  gh.resolver.hosts.raw_base = raw_host.origin();
  auto r = gh.resolve("https://github.com/o/r/tree/main/docs");
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> got;
  for (const ResolvedTarget& t : *r) {
    got.emplace_back(t.url, t.filename.value_or(""), t.size.value_or(0));
    EXPECT_EQ(t.headers.at("Authorization"), std::string("Bearer ") + kToken);  // the raw host is GitHub's
  }
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
                     {raw_host.url("/o/r/main/docs/index.md"), "index.md", 812},
                     {raw_host.url("/o/r/main/docs/faq.md"), "faq.md", 95},
                     {raw_host.url("/o/r/main/docs/guide/install.md"), "install.md", 2040}}));
  EXPECT_EQ(gh.server.requests().size(), 2u);
}

// The archive comes from GitHub itself unless KORVEL_GITHUB_ARCHIVE_MIRROR
// names a mirror; the resolver's settings name none, as the install command's.
TEST(GithubLoopback, ReleaseWithoutAssetsGivesTheTagArchiveWithItsCanonicalUrl) {
  json routes;
  routes["/repos/o/tool/releases/latest"] = {{"json", {{"tag_name", "v1.4.0"}, {"assets", json::array()}}}};
  TestServer mirror(json::object());
  for (bool mirrored : {false, true}) {
    LoopbackGithub gh(routes);
    ASSERT_FALSE(gh.resolver.archive_mirror);
    if (mirrored) gh.env.set("KORVEL_GITHUB_ARCHIVE_MIRROR", mirror.url("/gh/"));
    auto r = gh.resolve("https://github.com/o/tool/releases/latest");
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    const ResolvedTarget& t = (*r)[0];
    const std::string canonical = gh.server.url("/o/tool/archive/refs/tags/v1.4.0.zip");
    EXPECT_EQ(t.url, mirrored ? mirror.url("/gh/") + canonical : canonical);
    EXPECT_EQ(t.filename, "tool-1.4.0.zip");
    EXPECT_EQ(t.headers.at("x-korvel-canonical-url"), canonical);
    EXPECT_EQ(t.headers.count("Authorization"), mirrored ? 0u : 1u);
    EXPECT_EQ(t.headers.at("User-Agent"), "krv-accelerator/1.0.0");
  }
}

// A refused token or an answer that is no JSON is not a failure: the
// repository's "main" branch archive, from GitHub itself.
TEST(GithubLoopback, UnauthorisedOrUnreadableAnswersFallBackToTheMainBranchArchive) {
  json routes;
  const json bad_credentials = {{"status", 401}, {"json", {{"message", "Bad credentials"}}}};
  routes["/repos/o/locked/releases/latest"] = bad_credentials;
  routes["/repos/o/locked"] = bad_credentials;
  routes["/repos/o/garbled/releases/latest"] = {{"body", "<html>maintenance</html>"}};
  routes["/repos/o/garbled"] = {{"body", "{\"default_branch\":"}};
  LoopbackGithub gh(routes);
  for (const char* repo : {"locked", "garbled"}) {
    auto r = gh.resolve(fmt::format("gh:o/{}", repo));
    ASSERT_TRUE(r.ok()) << repo << ": " << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    const std::string canonical = gh.server.url(fmt::format("/o/{}/archive/refs/heads/main.zip", repo));
    EXPECT_EQ((*r)[0].url, canonical);
    EXPECT_EQ((*r)[0].filename, fmt::format("{}-main.zip", repo));
    EXPECT_EQ((*r)[0].headers.at("x-korvel-canonical-url"), canonical);
  }
}

TEST(GithubLoopback, RateLimitedAndFailingApiEndTheResolution) {
  json routes;
  routes["/repos/o/limited/releases/latest"] = {
      {"status", 403},
      {"json", {{"message", "API rate limit exceeded for 127.0.0.1."}}},
      {"headers", {{"X-RateLimit-Limit", "60"}, {"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1767225600"}}}};
  routes["/repos/o/busy/releases/latest"] = {{"status", 429}, {"json", {{"message", "secondary rate limit"}}}};
  routes["/repos/o/down/releases/latest"] = {{"status", 503}, {"body", "upstream unavailable"}};
  LoopbackGithub gh(routes);

  auto limited = gh.resolve("gh:o/limited");
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().text(),
            "GitHub API rate limit exceeded (resets at epoch 1767225600). Set GITHUB_TOKEN or sign in with 'gh auth "
            "login' for higher limits.");
  auto busy = gh.resolve("https://github.com/o/busy/releases");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(),
            "GitHub API rate limit exceeded. Set GITHUB_TOKEN or sign in with 'gh auth login' for higher limits.");
  auto down = gh.resolve("gh:o/down");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().text(),
            fmt::format("Request failed for {}: HTTP status 503", gh.server.url("/repos/o/down/releases/latest")));
  // Neither the repository nor a branch archive was asked for.
  EXPECT_TRUE(gh.server.requests_for("/repos/o/limited").empty());
  EXPECT_TRUE(gh.server.requests_for("/repos/o/down").empty());
  EXPECT_EQ(gh.server.requests_for("/repos/o/down/releases/latest").size(), 3u);  // gateway answers are retried
}

}  // namespace
}  // namespace korvel
