// Shared pieces of the site resolver tests: release fixtures shaped like the
// GitHub REST API's answers, and a GitHub resolver over a fake fetcher.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "net/sites/github.h"
#include "support/fake_site_fetcher.h"

namespace korvel::test {

// A release answer from tests/net/sites/fixtures ("ripgrep", "bat", "gh").
inline nlohmann::json release_fixture(const std::string& name) {
  std::ifstream in(std::string(KORVEL_TEST_SOURCE_DIR) + "/net/sites/fixtures/" + name + "_release.json");
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

inline std::vector<nlohmann::json> release_assets(const std::string& name) {
  const nlohmann::json release = release_fixture(name);
  return {release["assets"].begin(), release["assets"].end()};
}

// The resolver the install command builds on a Linux x86-64 machine, over a fake
// fetcher, a fixed token and an empty environment.
struct FakeGithub {
  std::shared_ptr<FakeSiteFetcher> fake = std::make_shared<FakeSiteFetcher>();
  EnvSnapshot env;
  GithubResolver resolver;

  explicit FakeGithub(std::optional<std::string> token = std::nullopt) {
    resolver.fetcher = fake;
    resolver.token_provider = std::make_shared<FixedTokenProvider>(std::move(token));
    resolver.os = "linux";
    resolver.env = &env;
  }

  Result<std::vector<ResolvedTarget>> resolve(const std::string& reference) {
    Runtime rt;
    return rt.block_on(resolve_github(resolver, reference, ResolverSettings{}));
  }
};

}  // namespace korvel::test
