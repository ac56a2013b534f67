// The package artifact downloader: the engine request it builds, and whole
// downloads through the engine from the loopback server.
#include <gtest/gtest.h>

#include "package/artifact_download.h"
#include "package/artifact_fetch.h"
#include "package_fixture.h"

namespace korvel {
namespace {

class CountingSink final : public ProgressSink {
 public:
  explicit CountingSink(int& calls) : calls_(calls) {}
  void on_progress(const ProgressSnapshot&) override { ++calls_; }
  void on_watchdog_action(const WatchdogAction&) override {}

 private:
  int& calls_;
};

TEST(ArtifactRequest, ChecksTheUrlBeforeTheDigestAndBeforeAskingForOptions) {
  int asked = 0;
  PackageDownloaderParts parts;
  parts.options_provider = std::make_shared<const TransferOptionsSource>([&](std::string_view, std::int32_t) {
    ++asked;
    return TransferOptions{};
  });
  Result<DownloadRequest> bad_url = artifact_request(parts, "files/a.whl", "/tmp/a.whl", "nonsense", 4);
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind(), OutcomeKind::Failure);
  EXPECT_TRUE(bad_url.error().message().starts_with("invalid artifact URL \"files/a.whl\": "))
      << bad_url.error().message();

  Result<DownloadRequest> bad_digest = artifact_request(parts, "http://127.0.0.1:1/a.whl", "/tmp/a.whl", "nonsense", 4);
  ASSERT_FALSE(bad_digest);
  EXPECT_EQ(bad_digest.error(), Outcome::verification_failed("invalid artifact digest: nonsense"));
  EXPECT_EQ(asked, 0);
}

TEST(ArtifactRequest, CarriesTheDigestConnectionsAndTheProvidersOptions) {
  PackageDownloaderParts parts;
  parts.doh_endpoint = "https://doh.example.invalid/dns-query";
  Result<DownloadRequest> plain = artifact_request(parts, "http://127.0.0.1:1/a.whl", "/tmp/a.whl", std::nullopt, 5);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->expected_checksum);
  EXPECT_FALSE(plain->transfer_options);
  EXPECT_EQ(plain->connections, 5u);
  EXPECT_EQ(plain->doh_endpoint, parts.doh_endpoint);
  EXPECT_FALSE(plain->resume);
  EXPECT_TRUE(plain->headers.empty());

  std::string host_asked;
  parts.options_provider = std::make_shared<const TransferOptionsSource>([&](std::string_view host, std::int32_t n) {
    host_asked = host;
    TransferOptions o;
    o.connections = n;
    return o;
  });
  const std::string digest = "sha256:" + std::string(64, 'a');
  Result<DownloadRequest> full = artifact_request(parts, "http://127.0.0.1:1/a.whl", "/tmp/a.whl", digest, 3);
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->expected_checksum);
  EXPECT_EQ(full->expected_checksum->algo, HashAlgo::Sha256);
  ASSERT_TRUE(full->transfer_options);
  EXPECT_EQ(full->transfer_options->connections, 3);
  EXPECT_EQ(host_asked, "127.0.0.1");
}

TEST(ArtifactOutcomeFromEngine, NormalisesTheExitCode) {
  DownloadOutcome engine;
  engine.exit_code = 5;
  engine.error = "boom";
  engine.bytes = 9;
  ArtifactOutcome out = artifact_outcome(engine);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.error, "boom");
  EXPECT_EQ(out.bytes_downloaded, 9u);
  engine.exit_code = 3;
  EXPECT_EQ(artifact_outcome(engine).exit_code, 3);
}

TEST(PackageDownload, DownloadsThroughTheEngineWithAndWithoutASink) {
  const std::string body = test::pseudo_random_bytes(200000);
  const std::string digest = "sha256:" + test::sha256_text(body);
  test::TempDir dir;
  test::write_file(dir / "blob", body);
  test::TestServer server(nlohmann::json{{"routes", {{"/a.whl", {{"body_file", (dir / "blob").string()}, {"ranges", true}}}}}});

  int progress_calls = 0;
  auto sinks = std::make_shared<const ProgressSinkMaker>([&](const std::string&, std::optional<std::uint64_t>) {
    return std::unique_ptr<ProgressSink>(std::make_unique<CountingSink>(progress_calls));
  });
  for (auto maker : {sinks, std::shared_ptr<const ProgressSinkMaker>()}) {
    PackageDownloader downloader(PackageDownloaderParts{std::nullopt, std::nullopt, maker, nullptr});
    const std::filesystem::path dest = dir / (maker ? "with-sink.whl" : "silent.whl");
    Result<ArtifactOutcome> out =
        test::drive_package_task(downloader.start_artifact_download(server.url("/a.whl"), dest, digest, 4));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(out->success);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->bytes_downloaded, body.size());
    EXPECT_EQ(test::read_file(dest), body);
  }
  EXPECT_GT(progress_calls, 0);
}

TEST(PackageDownload, AMismatchedDigestLeavesNoFileBehind) {
  test::TestServer server(nlohmann::json{{"routes", {{"/a.whl", {{"body", "not the promised bytes"}}}}}});
  test::TempDir dir;
  PackageContext ctx = test::loopback_package_context(server.origin());
  ResolvedTarget target;
  target.url = server.url("/a.whl");
  target.digest = "sha256:" + std::string(64, '0');
  Status fetched = test::drive_package_task(
      fetch_verified_artifact(ctx, target, dir / "a.whl", ArtifactMessages{"digest failed", "download failed"}));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind(), OutcomeKind::VerificationFailed);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace korvel
