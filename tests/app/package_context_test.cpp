// The package context the dispatcher builds for pip and brew, and the pip,
// brew and install arms run through this build's services against a fake
// registry fetcher, a fake artifact downloader and a fake process runner.
#include <gtest/gtest.h>

#include "app/package_context.h"
#include "package/pip_command.h"
#include "app_fixture.h"
#include "support/fake_site_fetcher.h"
#include "support/recording_downloader.h"

namespace korvel {
namespace {

using test::RecordingDownloader;

class PackageContextTest : public test::AppFixture {
 protected:
  void install_fakes() {
    app().services = default_command_services();
    app().shared_fetcher = fetcher;
    app().artifact_downloader = downloader;
  }
  std::shared_ptr<test::FakeSiteFetcher> fetcher = std::make_shared<test::FakeSiteFetcher>();
  std::shared_ptr<RecordingDownloader> downloader = std::make_shared<RecordingDownloader>();
};

TEST_F(PackageContextTest, ConnectionsAreAtLeastOne) {
  for (auto [configured, want] : std::vector<std::pair<int, int>>{{0, 1}, {-3, 1}, {1, 1}, {5, 5}, {16, 16}}) {
    app().config.connections = configured;
    Result<PackageContext> ctx = package_context(app(), false);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->connections, want) << configured;
  }
}

TEST_F(PackageContextTest, JsonModeDownloadsDrawNoProgress) {
  app().config.doh_endpoint = "https://doh.example.invalid/dns-query";
  for (bool json : {false, true}) {
    Result<PackageContext> ctx = package_context(app(), json);
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(ctx->proxy);
    EXPECT_EQ(ctx->doh_endpoint, app().config.doh_endpoint);
    EXPECT_EQ(ctx->runner, app().process_runner);
    auto* downloader = dynamic_cast<const PackageDownloader*>(ctx->downloader.get());
    ASSERT_NE(downloader, nullptr);
    EXPECT_EQ(downloader->parts().sink_factory == nullptr, json);
    EXPECT_NE(downloader->parts().options_provider, nullptr);
    EXPECT_FALSE(downloader->parts().proxy);
    EXPECT_EQ(downloader->parts().doh_endpoint, app().config.doh_endpoint);
  }
}

TEST_F(PackageContextTest, TheContextsSlotsAreUsedWhenFilled) {
  install_fakes();
  Result<PackageContext> ctx = package_context(app(), true);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->fetcher, fetcher);
  EXPECT_EQ(ctx->downloader, downloader);
}

TEST_F(PackageContextTest, PipArmHandsOnlyTheFirstPackageToPip) {
  install_fakes();
  fetcher->serve_json("https://pypi.org/pypi/a/json",
                      {{"info", {{"version", "1.0"}}},
                       {"urls", {{{"filename", "a-1.0-py3-none-any.whl"},
                                  {"url", "https://files.example.invalid/a.whl"},
                                  {"digests", {{"sha256", std::string(64, 'a')}}}}}}});
  runner_->answer("uv --version", "uv 0.4");
  runner_->answer("python3 -c " + std::string(kInterpreterProbeScript), "3.11\nglibc 2.36\n");
  runner_->answer("uv pip list --python python3", "");
  test::ScopedEnv no_venv("VIRTUAL_ENV", std::nullopt);
  // The install line names the wheelhouse, which the table cannot know: the
  // fake runner answers it as a program that cannot start.
  EXPECT_EQ(run({"--json", "pip", "install", "a", "b", "install"}), 4);
  ASSERT_EQ(downloader->asked.size(), 1u);
  EXPECT_EQ(downloader->asked[0], "https://files.example.invalid/a.whl sha256:" + std::string(64, 'a') + " 16");
  EXPECT_TRUE(runner_->calls.back().starts_with("uv pip install --no-index --find-links "));
  // The requirement reaches pip through a pin file (a's verified version and
  // hash), so b appears nowhere on the line.
  EXPECT_TRUE(runner_->calls.back().ends_with("/requirements.txt")) << runner_->calls.back();
  EXPECT_EQ(runner_->calls.back().find(" b"), std::string::npos) << runner_->calls.back();
  EXPECT_EQ(only_json()["event"], "error");
}

TEST_F(PackageContextTest, BrewArmReportsTheFormulaAndTheFinalRunsStatus) {
  install_fakes();
  const std::string cache = (home() / "cache" / "wget--1.0.x86_64_linux.bottle.tar.gz").string();
  runner_->answer("brew --cache wget", cache + "\n");
  runner_->answer("brew list --formula", "");
  runner_->answer("brew install wget", "");
  fetcher->serve_json("https://formulae.brew.sh/api/formula/wget.json",
                      {{"versions", {{"stable", "1.0"}}},
                       {"bottle", {{"stable", {{"files", {{"x86_64_linux", {{"url", "https://b.example.invalid/w"},
                                                                            {"sha256", std::string(64, 'b')}}}}}}}}}});
  EXPECT_EQ(run({"--json", "brew", "install", "wget"}), 0);
  const nlohmann::json line = only_json();
  EXPECT_EQ(line["event"], "result");
  EXPECT_EQ(line["subcommand"], "brew");
  EXPECT_EQ(line["target"], "wget");
  EXPECT_EQ(line["success"], true);
  EXPECT_EQ(key_order(lines().back()),
            (std::vector<std::string>{"event", "timestamp", "subcommand", "target", "success", "exit_code"}));
  EXPECT_EQ(test::read_file(cache), "artifact");
}

}  // namespace
}  // namespace korvel
