#include "net/sites/brew.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "site_documents.h"
#include "support/fake_site_fetcher.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeSiteFetcher;

constexpr const char* kFormulaApi = "http://127.0.0.1:9/formulae";
constexpr const char* kRegistry = "http://127.0.0.1:7";

std::string sha_of(const std::string& tag) { return test::bottle_sha(tag); }

std::string blob_url(const std::string& repository, const std::string& tag) {
  return test::bottle_blob_url(kRegistry, repository, tag);
}

nlohmann::json formula_doc(const std::string& name, const std::string& version, const std::vector<std::string>& tags,
                           const std::string& repository = "homebrew/core/wget") {
  return test::formula_doc(kRegistry, name, version, tags, repository);
}

struct BrewFixture : ::testing::Test {
  std::shared_ptr<FakeSiteFetcher> fetcher = std::make_shared<FakeSiteFetcher>();
  BrewResolver resolver{std::nullopt, fetcher, "linux", "x86_64", 15, kFormulaApi, kRegistry};

  std::string formula_url(const std::string& path) const { return std::string(kFormulaApi) + "/api/formula/" + path; }
  std::string token_url(const std::string& repository) const {
    return fmt::format("{}/token?service=127.0.0.1:7&scope=repository:{}:pull", kRegistry, repository);
  }

  Result<std::vector<ResolvedTarget>> resolve(const std::string& target) {
    Runtime rt;
    return rt.block_on(resolve_brew_bottle(target, resolver, 15s));
  }
  ResolvedTarget resolve_one(const std::string& target) {
    auto r = resolve(target);
    if (!r) ADD_FAILURE() << r.error().text();
    if (!r || r->size() != 1) return {};
    return r->front();
  }
  // The tag of the chosen bottle of wget 1.24.5, read back from its file name.
  std::string chosen_tag(const std::string& target) {
    const std::string name = resolve_one(target).filename.value_or("");
    const std::string_view prefix = "wget-1.24.5.", suffix = ".bottle.tar.gz";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return name;
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  }
  void expect_no_bottles(const std::string& target, const std::string& formula) {
    auto r = resolve(target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error(), Outcome::failure("No pre-built bottles available for " + formula));
  }
};

TEST_F(BrewFixture, RegistryBottleWithTokenGoesStraightToStorage) {
  fetcher->serve_json(formula_url("wget.json"),
                      formula_doc("wget", "1.24.5", {"arm64_sequoia", "arm64_sonoma", "sonoma", "x86_64_linux"}));
  fetcher->serve_json(token_url("homebrew/core/wget"), json{{"token", "QQ==-anon-pull-token"}});
  const std::string storage = "http://127.0.0.2:8/ghcr1/blobs/sha256:abc?se=2026-12-14T22%3A00%3A00Z&sig=xyz";
  fetcher->serve_head(blob_url("homebrew/core/wget", "x86_64_linux"), HeadInfo{3125904, storage, {}},
                      {{"Authorization", "Bearer QQ==-anon-pull-token"}});

  ResolvedTarget t = resolve_one("brew:wget");
  EXPECT_EQ(t.url, storage);
  EXPECT_TRUE(t.headers.empty());  // the token never reaches the storage host
  EXPECT_EQ(t.size, 3125904u);
  EXPECT_EQ(t.filename, "wget-1.24.5.x86_64_linux.bottle.tar.gz");
  EXPECT_EQ(t.digest, "sha256:" + sha_of("x86_64_linux"));
  EXPECT_EQ(t.reserved, 255);
  EXPECT_EQ(t.kind, TargetKind::Brew);

  const auto& calls = fetcher->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].url, formula_url("wget.json"));
  EXPECT_EQ(calls[1].url, token_url("homebrew/core/wget"));
  for (const auto& call : calls) {
    EXPECT_EQ(call.timeout, 15s);
    if (call.operation == "get_json") {
      EXPECT_TRUE(call.headers.empty());
    }
  }
  EXPECT_EQ(calls[2].operation, "fetch_head");
  // The token was a registered secret before the request that carries it.
  const auto& secrets = calls[2].secrets;
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "QQ==-anon-pull-token"), secrets.end());
}

TEST_F(BrewFixture, RegistryAnswersWithoutTokenOrProbe) {
  const std::string bottle = blob_url("homebrew/core/wget", "x86_64_linux");
  fetcher->serve_json(formula_url("wget.json"), formula_doc("wget", "1.24.5", {"x86_64_linux"}));

  fetcher->serve_json(token_url("homebrew/core/wget"), json{{"errors", json::array()}}, 401);
  ResolvedTarget t = resolve_one("brew:wget");
  EXPECT_EQ(t.url, bottle);
  EXPECT_TRUE(t.headers.empty());
  EXPECT_FALSE(t.size);
  EXPECT_EQ(fetcher->calls().back().operation, "get_json");  // no probe without a token

  fetcher->serve_json(token_url("homebrew/core/wget"), json{{"token", "tok-en-123"}});  // probe gives none
  t = resolve_one("brew:wget");
  EXPECT_EQ(t.url, bottle);
  EXPECT_EQ(t.headers, (HeaderTextMap{{"Authorization", "Bearer tok-en-123"}}));
  EXPECT_FALSE(t.size);
}

TEST_F(BrewFixture, FailedRequestsEndTheResolution) {
  const Outcome down = Outcome::failure("Request failed for x: timed out");
  fetcher->fail(formula_url("wget.json"), down);
  auto r = resolve("brew:wget");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), down);

  fetcher->serve_json(formula_url("wget.json"), formula_doc("wget", "1.24.5", {"x86_64_linux"}));
  fetcher->fail(token_url("homebrew/core/wget"), down);
  r = resolve("brew:wget");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), down);

  fetcher->serve_json(token_url("homebrew/core/wget"), json{{"token", "tok-en-123"}});
  fetcher->fail(blob_url("homebrew/core/wget", "x86_64_linux"), down);
  r = resolve("brew:wget");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), down);
}

TEST_F(BrewFixture, RepositoryFromTheUrlOrTheVersionedFormula) {
  const std::string odd_url = std::string(kRegistry) + "/bottles/tool-2.1.all.tar.gz";
  json doc = formula_doc("tool@2.1", "2.1.4", {"all"});
  doc["bottle"]["stable"]["files"]["all"]["url"] = odd_url;
  fetcher->serve_json(formula_url("tool@2.1.json"), doc);
  EXPECT_EQ(resolve_one("brew:tool@2.1").url, odd_url);
  EXPECT_EQ(fetcher->calls().back().url, token_url("homebrew/core/tool/2.1"));

  fetcher->serve_json(formula_url("python@3.12.json"),
                      formula_doc("python@3.12", "3.12.8", {"all"}, "homebrew/core/python/3.12"));
  (void)resolve("brew:python@3.12");
  EXPECT_EQ(fetcher->calls().back().url, token_url("homebrew/core/python/3.12"));
}

TEST_F(BrewFixture, FormulaNameIsEncodedInTheApiPath) {
  (void)resolve("homebrew/core/wget");
  EXPECT_EQ(fetcher->calls().back().url, formula_url("core%2Fwget.json"));
  (void)resolve("brew:a b?c#d%");
  EXPECT_EQ(fetcher->calls().back().url, formula_url("a%20b%3Fc%23d%25.json"));
  EXPECT_EQ(encode_formula_name("python@3.12"), "python@3.12");
  EXPECT_EQ(encode_formula_name("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(encode_formula_name("\xc3\xa9/"), "%C3%A9%2F");
}

TEST_F(BrewFixture, LinuxTakesOnlyItsOwnBottle) {
  fetcher->serve_json(formula_url("wget.json"), formula_doc("wget", "1.24.5", {"arm64_sonoma", "x86_64_linux"}));
  EXPECT_EQ(chosen_tag("brew:wget"), "x86_64_linux");
  resolver.arch = "aarch64";
  expect_no_bottles("brew:wget", "wget");  // never the x86-64 or macOS bottle

  fetcher->serve_json(formula_url("wget.json"),
                      formula_doc("wget", "1.24.5", {"arm64_linux", "arm64_sonoma", "x86_64_linux"}));
  EXPECT_EQ(chosen_tag("brew:wget"), "arm64_linux");
  resolver.arch = "riscv64";
  expect_no_bottles("brew:wget", "wget");

  fetcher->serve_json(formula_url("wget.json"), formula_doc("wget", "1.24.5", {"all", "arm64_sonoma"}));
  EXPECT_EQ(chosen_tag("brew:wget"), "all");
}

// The brew command's values on Windows: "all" is the only candidate.
TEST_F(BrewFixture, WindowsSettingsFallBackToTheSmallestTag) {
  resolver.os = "windows";
  fetcher->serve_json(formula_url("wget.json"), formula_doc("wget", "1.24.5", {"x86_64_linux", "arm64_sonoma"}));
  EXPECT_EQ(chosen_tag("brew:wget"), "arm64_sonoma");
  resolver.preferred_tag = "x86_64_linux";
  EXPECT_EQ(chosen_tag("brew:wget"), "x86_64_linux");
  resolver.preferred_tag = "arm64_tahoe";
  EXPECT_EQ(chosen_tag("brew:wget"), "arm64_sonoma");

  resolver.preferred_tag.reset();
  fetcher->serve_json(formula_url("wget.json"), formula_doc("wget", "1.24.5", {"all", "arm64_sonoma"}));
  EXPECT_EQ(chosen_tag("brew:wget"), "all");
}

TEST_F(BrewFixture, IncompleteFormulaDocuments) {
  json doc = formula_doc("wget", "1.24.5", {"all"});
  doc.erase("versions");
  fetcher->serve_json(formula_url("wget.json"), doc);
  EXPECT_EQ(resolve_one("brew:wget").filename, "wget-.all.bottle.tar.gz");

  doc["bottle"]["stable"]["files"]["all"].erase("sha256");
  doc["bottle"]["stable"]["files"]["all"].erase("url");
  fetcher->serve_json(formula_url("wget.json"), doc);
  const std::size_t before = fetcher->calls().size();
  ResolvedTarget t = resolve_one("brew:wget");
  EXPECT_FALSE(t.digest);
  EXPECT_EQ(t.url, "");
  EXPECT_EQ(fetcher->calls().size(), before + 1);  // not a registry URL: no token request

  expect_no_bottles("brew:nosuch", "nosuch");  // the API answers 404
  json empty = formula_doc("wget", "1.24.5", {});
  fetcher->serve_json(formula_url("empty.json"), empty);
  expect_no_bottles("brew:empty", "empty");
  fetcher->serve_json(formula_url("list.json"), json::array());
  expect_no_bottles("brew:list", "list");
}

TEST_F(BrewFixture, VersionFromTheApiNeverLeavesTheDirectory) {
  fetcher->serve_json(formula_url("wget.json"), formula_doc("wget", "1/../../../x", {"all"}));
  EXPECT_EQ(resolve_one("brew:wget").filename, "x.all.bottle.tar.gz");
}

TEST_F(BrewFixture, DefaultsAreTheRealServices) {
  BrewResolver real{std::nullopt, fetcher, "linux", "x86_64", 15};
  Runtime rt;
  (void)rt.block_on(resolve_brew_bottle("brew:wget", real, 15s));
  EXPECT_EQ(fetcher->calls().back().url, "https://formulae.brew.sh/api/formula/wget.json");

  fetcher->serve_json("https://formulae.brew.sh/api/formula/wget.json", json{{"versions", {{"stable", "1.24.5"}}},
      {"bottle", {{"stable", {{"files", {{"all", {{"url", "https://ghcr.io/v2/homebrew/core/wget/blobs/sha256:ab"}}}}}}}}}});
  (void)rt.block_on(resolve_brew_bottle("brew:wget", real, 15s));
  EXPECT_EQ(fetcher->calls().back().url, "https://ghcr.io/token?service=ghcr.io&scope=repository:homebrew/core/wget:pull");
}

TEST(BrewNames, ParseTarget) {
  const std::pair<const char*, const char*> rows[] = {
      {"brew:wget", "wget"},
      {"homebrew/wget", "wget"},
      {"Brew:Wget", "Wget"},
      {" brew: wget ", "wget"},
      {"https://formulae.brew.sh/formula/wget", "wget"},
      {"https://formulae.brew.sh/api/formula/wget.json", "wget"},
      {"https://formulae.brew.sh/api/formula/", "https://formulae.brew.sh/api/formula/"},
      {"homebrew/core/wget", "core/wget"},
      {"wget", "wget"},
  };
  for (auto [text, formula] : rows) EXPECT_EQ(parse_brew_target(text), formula) << text;
}

TEST(BrewNames, BottleTags) {
  using Tags = std::vector<std::string>;
  EXPECT_EQ(brew_bottle_tags("darwin", "arm64", 14), (Tags{"arm64_sonoma", "arm64_ventura", "arm64_monterey", "all"}));
  EXPECT_EQ(brew_bottle_tags("darwin", "x86_64", 14),
            (Tags{"sonoma", "x86_64_sonoma", "ventura", "x86_64_ventura", "monterey", "x86_64_monterey", "all"}));
  EXPECT_EQ(brew_bottle_tags("darwin", "AArch64", 27), (Tags{"arm64_golden_gate", "arm64_tahoe", "arm64_sequoia", "all"}));
  EXPECT_EQ(brew_bottle_tags("darwin", "arm64", 11), (Tags{"arm64_sequoia", "arm64_sonoma", "arm64_ventura", "all"}));
  EXPECT_EQ(brew_bottle_tags("darwin", "arm64", 20), (Tags{"arm64_sequoia", "arm64_sonoma", "arm64_ventura", "all"}));
  // Linux: the machine's own processor only.
  EXPECT_EQ(brew_bottle_tags("linux", "aarch64", 15), (Tags{"arm64_linux", "all"}));
  EXPECT_EQ(brew_bottle_tags("linux", "x86_64", 15), (Tags{"x86_64_linux", "all"}));
  EXPECT_EQ(brew_bottle_tags("linux-gnu", "AMD64", 15), (Tags{"x86_64_linux", "all"}));
  EXPECT_EQ(brew_bottle_tags("linux", "riscv64", 15), (Tags{"all"}));
  EXPECT_EQ(brew_bottle_tags("linux", "i686", 15), (Tags{"all"}));
  EXPECT_EQ(brew_bottle_tags("windows", "riscv64", 15), (Tags{"all"}));
  EXPECT_EQ(brew_bottle_tags("linu", "x86_64", 15), (Tags{"all"}));
  EXPECT_EQ(brew_bottle_tags("windows", "x86_64", 15), (Tags{"all"}));

  const json files{{"all", json::object()}, {"x86_64_linux", json::object()}};
  EXPECT_EQ(pick_bottle_file({"arm64_linux", "x86_64_linux", "all"}, files), "x86_64_linux");
  EXPECT_EQ(pick_bottle_file({"arm64_linux"}, files), std::nullopt);
}

}  // namespace
}  // namespace korvel
