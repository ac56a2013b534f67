// The brew command against a fake brew program and a loopback formula API,
// registry token endpoint and bottle storage.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/quoted_form.h"
#include "package/brew_command.h"
#include "package/brew_formula.h"
#include "package_fixture.h"

namespace korvel {
namespace {

using test::FakeTools;
using Json = nlohmann::json;

TEST(BrewBottleTag, TakesTheTextAfterTheLastDotOfTheBareName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/c/wget--1.24.5.arm64_sonoma.bottle.tar.gz", "arm64_sonoma"},
      {"/c/wget--1.24.5.x86_64_linux.bottle.tar.gz", "x86_64_linux"},
      {"/c/x.tag.bottle.tar.gz.bottle.tar.gz", "tag"},
      {"/c/plainname", "plainname"},
      {"/c/", ""},
      {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(bottle_tag_of(in), want) << in;
}

TEST(BrewFormula, OnlyAFormulaOrTapFormulaNameIsAFormula) {
  using namespace std::string_literals;
  const std::vector<std::string> refused = {
      // Paths and URLs brew would load Ruby code from.
      "./evil.rb", "evil.rb", "/tmp/evil.rb", "https://example.invalid/evil.rb", "file:x", "file:///tmp/evil.rb",
      "../../x", "..", ".", "x/../y", "a/b/../c", "a/b/c/d", "/wget", "wget/", "a//wget", "~/evil",
      // A bottle or formula JSON file; options; names brew does not use.
      "wget--1.0.x86_64_linux.bottle.tar.gz", "wget.json", "--eval-all", "-v", ".wget", "-wget", "wget.", "a..b",
      "Wget", "wget\x1f", "wget\n", "wget\0"s, " wget", "wget ", "wg et", "wget;rm", "wget$x", "w\u00e9get", "",
      "user/repo/Wget", "-user/repo/wget", "us.er/repo/wget", "user/re:po/wget", "user/repo/evil.rb"};
  for (const std::string& operand : refused) {
    Result<BrewFormula> formula = parse_brew_formula(operand);
    ASSERT_FALSE(formula) << operand << " read as " << formula->text();
    EXPECT_EQ(formula.error(), Outcome::usage("invalid formula name: " + quoted_form(operand)));
  }
  EXPECT_EQ(parse_brew_formula("./evil.rb").error().message(), "invalid formula name: \"./evil.rb\"");

  const std::vector<std::pair<std::string, BrewFormula>> accepted = {
      {"wget", {"", "", "wget"}},
      {"python@3.12", {"", "", "python@3.12"}},
      {"c++", {"", "", "c++"}},
      {"gtk+3", {"", "", "gtk+3"}},
      {"7zip", {"", "", "7zip"}},
      {"bash-completion@2", {"", "", "bash-completion@2"}},
      {"lib_x.y", {"", "", "lib_x.y"}},
      {"homebrew/core/wget", {"homebrew", "core", "wget"}},
      {"Some-User/my_tap/tool@1.0", {"Some-User", "my_tap", "tool@1.0"}}};
  for (const auto& [operand, parts] : accepted) {
    Result<BrewFormula> formula = parse_brew_formula(operand);
    ASSERT_TRUE(formula) << operand;
    EXPECT_EQ(*formula, parts) << operand;
    EXPECT_EQ(formula->text(), operand);
  }
}

// brew: --cache prints a place under the fake's root; list names the installed formulae.
std::string brew_answers(const std::filesystem::path& cache) {
  return "case \"$1\" in\n"
         "  --cache) printf '" + cache.string() + "/%s--1.0.x86_64_linux.bottle.tar.gz\\n' \"$2\" ;;\n"
         "  list) printf 'zlib  \\r\\nOpenSSL\\n' ;;\n"
         "esac\n";
}

struct Bottle {
  std::string formula;
  std::vector<std::string> dependencies;
  std::string bytes;
  bool bad_digest = false;
};

Json formula_routes(const std::vector<Bottle>& bottles) {
  Json routes = Json::object();
  for (const Bottle& b : bottles) {
    const std::string digest = b.bad_digest ? std::string(64, 'f') : test::sha256_text(b.bytes);
    routes["/api/formula/" + b.formula + ".json"] = {
        {"json",
         {{"name", b.formula},
          {"versions", {{"stable", "1.0"}}},
          {"dependencies", b.dependencies},
          {"bottle",
           {{"stable",
             {{"files", {{"x86_64_linux", {{"url", "{origin}/v2/homebrew/core/" + b.formula + "/blobs/sha256:" + digest},
                                           {"sha256", digest}}}}}}}}}}}};
    // The registry answers a token; the blob redirects to storage, which wants no token.
    routes["/v2/homebrew/core/" + b.formula + "/blobs/sha256:" + digest] = {{"redirect", "/storage/" + b.formula}};
    routes["/storage/" + b.formula] = {{"body", b.bytes}};
  }
  routes["/token"] = {{"json", {{"token", "registry-pull-token-1234"}}}};
  return {{"routes", routes}};
}

class BrewCommandTest : public ::testing::Test {
 protected:
  void serve(const std::vector<Bottle>& bottles) {
    server = std::make_unique<test::TestServer>(formula_routes(bottles));
    tools = std::make_unique<FakeTools>(std::vector<std::string>{"brew"});
    tools->answer("brew", brew_answers(tools->root() / "cache"));
  }
  Result<PackageReport> run(const std::string& formula, BrewMode mode) {
    PackageContext ctx = test::loopback_package_context(server->origin());
    return test::drive_package_task(brew_command(formula, ctx, mode));
  }
  std::filesystem::path bottle(const std::string& formula) const {
    return tools->root() / "cache" / (formula + "--1.0.x86_64_linux.bottle.tar.gz");
  }

  std::unique_ptr<test::TestServer> server;
  std::unique_ptr<FakeTools> tools;
};

TEST_F(BrewCommandTest, StoresTheBottlesOfTheFormulaAndItsMissingDependenciesThenInstalls) {
  serve({{"wget", {"zlib", "openssl", "libidn2"}, "wget-bottle"}, {"openssl", {}, "ssl-bottle"},
         {"libidn2", {}, "idn-bottle"}});
  Result<PackageReport> report = run("wget", BrewMode::Install);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(test::read_file(bottle("wget")), "wget-bottle");
  EXPECT_EQ(test::read_file(bottle("openssl")), "ssl-bottle");  // "OpenSSL" differs in case
  EXPECT_EQ(test::read_file(bottle("libidn2")), "idn-bottle");
  EXPECT_FALSE(std::filesystem::exists(bottle("zlib")));       // listed with trailing blanks and CR

  const auto calls = tools->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().args, (std::vector<std::string>{"--cache", "wget"}));
  EXPECT_EQ(calls.front().env, "NONINTERACTIVE= HOMEBREW_NO_AUTO_UPDATE= VIRTUAL_ENV=");
  EXPECT_EQ(calls.back().args, (std::vector<std::string>{"install", "wget"}));
  EXPECT_EQ(calls.back().env, "NONINTERACTIVE=1 HOMEBREW_NO_AUTO_UPDATE=1 VIRTUAL_ENV=");

  // The pull token goes to the registry probe only, never to the storage.
  for (const auto& r : server->requests_for("/storage/wget")) EXPECT_FALSE(r.header("authorization"));
  const auto blob = server->requests_for("/v2/homebrew/core/wget/blobs/sha256:" + test::sha256_text("wget-bottle"));
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(blob.front().header("authorization"), "Bearer registry-pull-token-1234");
}

// An operand that is no formula name ends the run before brew starts and
// before any request; a dependency that is none is never handed to brew.
TEST_F(BrewCommandTest, BrewIsHandedOnlyFormulaNames) {
  serve({{"wget", {"./evil.rb", "https://example.invalid/evil.rb", "../../x", "libidn2", "--eval-all"}, "wget-bottle"},
         {"libidn2", {}, "idn-bottle"}});
  for (const BrewMode mode : {BrewMode::Install, BrewMode::Upgrade, BrewMode::Update}) {
    for (const std::string operand : {"./evil.rb", "/tmp/evil.rb", "https://example.invalid/evil.rb", "../../x",
                                      "file:x", "wget\x1f", "--eval-all"}) {
      Result<PackageReport> report = run(operand, mode);
      ASSERT_FALSE(report) << operand;
      EXPECT_EQ(report.error().kind(), OutcomeKind::Usage) << operand;
      EXPECT_EQ(report.error().exit_status(), 2) << operand;
    }
  }
  EXPECT_TRUE(tools->calls().empty());
  EXPECT_TRUE(server->requests().empty());

  ASSERT_TRUE(run("wget", BrewMode::Install));
  std::vector<std::vector<std::string>> calls;
  for (const auto& c : tools->calls()) calls.push_back(c.args);
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"--cache", "wget"}, {"list", "--formula"}, {"--cache", "libidn2"}, {"install", "wget"}}));
  EXPECT_EQ(test::read_file(bottle("libidn2")), "idn-bottle");
}

TEST_F(BrewCommandTest, UpdateFetchesTheBottlesButRunsUpdateAlone) {
  serve({{"wget", {}, "wget-bottle"}});
  ASSERT_TRUE(run("wget", BrewMode::Update));
  EXPECT_TRUE(std::filesystem::exists(bottle("wget")));
  EXPECT_EQ(tools->calls().back().args, (std::vector<std::string>{"update"}));
}

TEST_F(BrewCommandTest, WithoutAFormula) {
  serve({});
  EXPECT_EQ(run("   ", BrewMode::Install).error(), Outcome::usage("brew install requires a formula"));
  EXPECT_TRUE(tools->calls().empty());
  ASSERT_TRUE(run("", BrewMode::Upgrade));
  ASSERT_TRUE(run("", BrewMode::Update));
  const auto calls = tools->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"upgrade"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"update"}));
  EXPECT_EQ(calls[1].env, "NONINTERACTIVE=1 HOMEBREW_NO_AUTO_UPDATE=1 VIRTUAL_ENV=");
}

TEST_F(BrewCommandTest, ADigestFailureDeletesTheBottleAndEndsTheRunEvenForADependency) {
  serve({{"wget", {"openssl"}, "wget-bottle"}, {"openssl", {}, "ssl-bottle", true}});
  Result<PackageReport> report = run("wget", BrewMode::Install);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), OutcomeKind::VerificationFailed);
  EXPECT_FALSE(std::filesystem::exists(bottle("openssl")));
  EXPECT_FALSE(std::filesystem::exists(part_file_path(bottle("openssl"))));
  EXPECT_NE(tools->calls().back().args.front(), "install");
}

TEST_F(BrewCommandTest, FailuresOfBrewItself) {
  serve({{"wget", {}, "wget-bottle"}});
  tools->answer("brew", "[ \"$1\" = --cache ] && { echo 'Error: No available formula' >&2; exit 1; }\n");
  EXPECT_EQ(run("nope", BrewMode::Install).error(),
            Outcome::missing_dependency("brew --cache nope failed: Error: No available formula"));

  tools->answer("brew", brew_answers(tools->root() / "cache") + "[ \"$1\" = install ] && exit 1\n");
  EXPECT_EQ(run("wget", BrewMode::Install).error(), Outcome::failure("brew install wget failed with exit code 1"));

  // No bottle for the formula; its document answers 404.
  tools->answer("brew", brew_answers(tools->root() / "cache"));
  EXPECT_EQ(run("absent", BrewMode::Install).error(), Outcome::failure("No pre-built bottles available for absent"));
}

TEST_F(BrewCommandTest, AMissingBrewIsAMissingDependency) {
  serve({});
  test::ScopedEnv empty_path("PATH", (tools->root() / "nothing").string());
  Result<PackageReport> report = run("wget", BrewMode::Install);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), OutcomeKind::MissingDependency);
  EXPECT_TRUE(report.error().message().starts_with("cannot start brew: ")) << report.error().message();
}

}  // namespace
}  // namespace korvel
