// The PyPI and Homebrew resolvers over the production fetcher, with the index,
// the formula API, the registry and the storage host on loopback test servers.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "../net_fixture.h"
#include "net/sites/brew.h"
#include "net/sites/pypi.h"
#include "site_documents.h"
#include "support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TestServer;

struct LoopbackPypi : test::RecordingClients {
  TestServer index;
  PypiResolver resolver;

  explicit LoopbackPypi(const json& routes) : index(json{{"routes", routes}}) {
    resolver = new_pypi_resolver(make_site_fetcher(clients), nullptr);
    resolver.platform = pypi_platform(ResolverSettings{}, "linux", "x86_64");
    resolver.api_base = index.origin();
  }
  Result<std::vector<ResolvedTarget>> resolve(const std::string& reference) {
    Runtime rt;
    return rt.block_on(resolve_pypi(resolver, ResolverSettings{}, reference));
  }
};

json requests_releases() {
  return json{{"2.31.0", test::requests_files("2.31.0", 62574)},
              {"2.32.3", test::requests_files("2.32.3", 64928)},
              {"3.0.0a1", test::requests_files("3.0.0a1", 70000)}};
}

TEST(PypiLoopback, PinnedConstrainedAndUnsatisfiableVersions) {
  json routes;
  routes["/pypi/requests/json"] = {{"json", test::project_doc("2.32.3", requests_releases())}};
  routes["/pypi/requests/2.31.0/json"] = {{"json", test::project_doc("2.31.0", requests_releases())}};
  LoopbackPypi pypi(routes);

  auto pinned = pypi.resolve("pypi:requests==2.31.0");
  ASSERT_TRUE(pinned.ok()) << pinned.error().text();
  ASSERT_EQ(pinned->size(), 1u);
  EXPECT_EQ((*pinned)[0].filename, "requests-2.31.0-py3-none-any.whl");
  EXPECT_EQ((*pinned)[0].size, 62574u);
  EXPECT_EQ((*pinned)[0].digest, "sha256:" + fmt::format("{:0>64}", 62574));
  EXPECT_EQ((*pinned)[0].kind, TargetKind::Pypi);

  // The newest final release that satisfies the constraint; no pre-release.
  auto constrained = pypi.resolve("pypi:requests<3,>=2.30");
  ASSERT_TRUE(constrained.ok()) << constrained.error().text();
  ASSERT_EQ(constrained->size(), 1u);
  EXPECT_EQ((*constrained)[0].filename, "requests-2.32.3-py3-none-any.whl");

  auto none = pypi.resolve("pypi:requests>=4");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), OutcomeKind::Failure);
  EXPECT_TRUE(none.error().text().starts_with("Failed to resolve PyPI package: ")) << none.error().text();

  std::vector<std::string> paths;
  for (const auto& r : pypi.index.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/pypi/requests/2.31.0/json", "/pypi/requests/json",
                                             "/pypi/requests/json"}));
}

TEST(BrewLoopback, RegistryTokenThenRedirectToStorageWithoutCredentials) {
  constexpr std::uint64_t kSize = 3125904;
  const std::string repo = "homebrew/core/wget";
  const std::string blob = fmt::format("/v2/{}/blobs/sha256:{}", repo, test::bottle_sha("x86_64_linux"));
  const std::string token = "QQ==-anon-loopback-pull-token";
  TestServer storage(json{{"routes", {{"/blob/wget", {{"body_size", kSize}}}}}});
  json registry_routes;
  registry_routes["/token"] = {{"json", {{"token", token}}}};
  registry_routes[blob] = {{"status", 307}, {"redirect", storage.url("/blob/wget")}};
  TestServer registry(json{{"routes", registry_routes}});
  json api_routes;
  api_routes["/api/formula/wget.json"] = {
      {"json", test::formula_doc(registry.origin(), "wget", "1.24.5", {"arm64_sonoma", "x86_64_linux"})}};
  TestServer formula_api(json{{"routes", api_routes}});

  test::RecordingClients net;
  BrewResolver resolver;
  resolver.fetcher = make_site_fetcher(net.clients);
  resolver.os = "linux";
  resolver.arch = "x86_64";
  resolver.formula_api_base = formula_api.origin();
  resolver.registry_base = registry.origin();
  Runtime rt;
  auto r = rt.block_on(resolve_brew_bottle("wget", resolver, 15s));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const ResolvedTarget& t = (*r)[0];
  EXPECT_EQ(t.url, storage.url("/blob/wget"));
  EXPECT_EQ(t.size, kSize);
  EXPECT_EQ(t.filename, "wget-1.24.5.x86_64_linux.bottle.tar.gz");
  EXPECT_EQ(t.digest, "sha256:" + test::bottle_sha("x86_64_linux"));
  EXPECT_TRUE(t.headers.empty());
  EXPECT_EQ(t.kind, TargetKind::Brew);

  const auto at_registry = registry.requests();
  ASSERT_EQ(at_registry.size(), 2u);
  const std::string host = registry.origin().substr(std::string("http://").size());
  EXPECT_EQ(at_registry[0].path, fmt::format("/token?service={}&scope=repository:{}:pull", host, repo));
  EXPECT_EQ(at_registry[1].path, blob);
  EXPECT_EQ(at_registry[1].header("authorization"), "Bearer " + token);
  const auto at_storage = storage.requests();
  ASSERT_EQ(at_storage.size(), 1u);
  EXPECT_EQ(at_storage[0].method, "HEAD");
  EXPECT_EQ(at_storage[0].header("authorization"), std::nullopt);
}

}  // namespace
}  // namespace korvel
