// The download road with its outside effects replaced: the network (ISP
// lookup, header probe), the engine and the media worker are fakes; the App,
// the output, the history store and the records are real.
#include "app/transfer.h"

#include <gtest/gtest.h>

#include "support/road_fakes.h"
#include "support/temp_dir.h"

#include "app_fixture.h"
#include "core/paths.h"
#include "store/download_history.h"

namespace korvel {
namespace {

using test::AppFixture;

class TransferRoad : public AppFixture {
 protected:
  int run_road(std::vector<std::string> args) {
    Result<ParseOutcome> parsed = parse_cli(std::move(args));
    EXPECT_TRUE(parsed.ok());
    cli_ = std::get<ParseOutcome::Command>(parsed->value).cli;
    app().road = RoadEffects{engine_, media_worker, network_, &proxy_env};
    return run_transfers(app(), cli_);
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(parse_line(l).value("event", "?"));
    return out;
  }

  std::string out_dir() const { return (home() / "out").string(); }

  std::shared_ptr<test::FakeEngine> engine_ = std::make_shared<test::FakeEngine>();
  std::shared_ptr<test::FakeMediaWorker> media_ = std::make_shared<test::FakeMediaWorker>();
  std::shared_ptr<test::FakeNetwork> network_ = std::make_shared<test::FakeNetwork>();
  std::shared_ptr<MediaWorker> media_worker = system_road_effects().media;  // the fake: media_
  test::FakeEngine& engine = *engine_;
  test::FakeMediaWorker& media = *media_;
  std::vector<std::string>& isp_calls = network_->isp_calls;
  std::vector<std::string>& probed = network_->probed;
  std::optional<std::string>& probe_final_url = network_->final_url;
  EnvSnapshot proxy_env;
};

TEST_F(TransferRoad, NoTargetsIsOneUsageErrorAndNothingElse) {
  EXPECT_EQ(run_road({"--json"}), 2);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(parse_line(lines()[0])["message"], "no download targets supplied");
  EXPECT_TRUE(isp_calls.empty());
}

TEST_F(TransferRoad, JsonRunWritesClassifiedProgressAndResultInKeyOrder) {
  const std::string url = "http://127.0.0.1:9/files/data";
  EXPECT_EQ(run_road({"--json", "--quiet", "--output", out_dir(), url}), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"target_classified", "watchdog_action", "progress", "result"}));
  EXPECT_EQ(key_order(lines()[0]),
            (std::vector<std::string>{"event", "timestamp", "target", "target_type", "clean_url",
                                      "filename_hint", "content_length", "accept_ranges"}));
  EXPECT_EQ(key_order(lines()[2]),
            (std::vector<std::string>{"event", "timestamp", "title", "downloaded_bytes", "total_bytes",
                                      "percent", "speed_bps", "eta_seconds", "connections", "peer_count",
                                      "watchdog_state", "file_progress", "connection_speeds"}));
  EXPECT_EQ(key_order(lines()[3]),
            (std::vector<std::string>{"event", "timestamp", "target", "target_type", "success",
                                      "file_path", "bytes_downloaded", "duration", "avg_speed_bps",
                                      "recycle_count", "audio_format_produced", "checksum_verified",
                                      "checksum_algo", "checksum_digest", "adb_synced", "error",
                                      "exit_code"}));
  const auto progress = parse_line(lines()[2]);
  EXPECT_EQ(progress["title"], "data");
  EXPECT_EQ(progress["downloaded_bytes"], 1000);  // the first record, not the last
  EXPECT_TRUE(progress["total_bytes"].is_null());  // the snapshot had none
  EXPECT_EQ(progress["percent"], 0.0);
  EXPECT_EQ(progress["connections"], 16);
  const auto result = parse_line(lines()[3]);
  EXPECT_EQ(result["target"], url);
  EXPECT_EQ(result["target_type"], "direct");
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["file_path"], (std::filesystem::path(out_dir()) / "data").string());
  EXPECT_EQ(result["avg_speed_bps"], 1234.57);
  EXPECT_EQ(result["adb_synced"], false);
  EXPECT_EQ(result["exit_code"], 0);

  ASSERT_EQ(isp_calls, std::vector<std::string>{"TestNet"});
  ASSERT_EQ(engine.requests.size(), 1u);
  const DownloadRequest& r = engine.requests[0];
  ASSERT_TRUE(r.transfer_options.has_value());
  EXPECT_EQ(r.transfer_options->network_id, "ResolvedNet");
  EXPECT_EQ(r.transfer_options->host, "127.0.0.1");
  EXPECT_EQ(r.dest, std::filesystem::path(out_dir()) / "data");

  auto store = open_history_store(history_db_path());
  ASSERT_TRUE(store.ok());
  auto rows = list_downloads(*store, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].target, url);
  EXPECT_EQ((*rows)[0].type, "direct");
  EXPECT_EQ((*rows)[0].filename, "data");
  EXPECT_EQ((*rows)[0].size, 1000);
  EXPECT_FALSE((*rows)[0].adb);
}

TEST_F(TransferRoad, PushAdbFlagDoesNotClaimAPush) {
  EXPECT_EQ(run_road({"--json", "--push-adb", "--output", out_dir(), "http://127.0.0.1:9/f.iso"}), 0);
  EXPECT_EQ(parse_line(lines().back())["adb_synced"], false);
  auto rows = list_downloads(*open_history_store(history_db_path()), 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0].adb);
}

TEST_F(TransferRoad, EverySuccessfulTargetOfARunGetsItsHistoryRow) {
  // One history connection serves the whole run; rows written through it are
  // visible to a second connection at once, failed targets write none.
  const std::vector<std::string> targets = {"http://127.0.0.1:9/one", "http://127.0.0.1:9/mismatch",
                                            "http://127.0.0.1:9/two", "http://127.0.0.1:9/three"};
  std::vector<std::string> args = {"--json", "--quiet", "--output", out_dir()};
  args.insert(args.end(), targets.begin(), targets.end());
  EXPECT_EQ(run_road(args), 3);  // the status of the failed target
  auto rows = list_downloads(*open_history_store(history_db_path()), 10);
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> recorded;
  for (const auto& row : *rows) recorded.push_back(row.target);
  EXPECT_EQ(recorded, (std::vector<std::string>{targets[3], targets[2], targets[0]}));  // newest first
}

TEST_F(TransferRoad, TextModeWritesTheResultRecordWithoutAProgressLine) {
  EXPECT_EQ(run_road({"--quiet", "--output", out_dir(), "http://127.0.0.1:9/files/data"}), 0);
  // the classification line and the result line; --quiet keeps progress and watchdog text away
  ASSERT_EQ(lines().size(), 2u);
  for (const auto& l : lines()) EXPECT_NE(l.front(), '{') << l;
}

TEST_F(TransferRoad, StatusIsThatOfTheLastFailingTarget) {
  const std::string ok = "http://127.0.0.1:9/ok";
  const std::string mismatch = "http://127.0.0.1:9/mismatch";
  const std::string unreachable = "http://127.0.0.1:9/unreachable";
  const struct {
    std::vector<std::string> targets;
    int status;
  } cases[] = {
      {{mismatch, ok}, 3},
      {{ok, unreachable}, 1},
      {{unreachable, mismatch}, 3},
      {{mismatch, unreachable}, 1},
      {{ok, ok}, 0},
      {{"http://127.0.0.1:9/code7"}, 1},
      {{"http://[bad/x.bin", ok}, 2},
      {{"some search words", ok}, 4},
  };
  for (const auto& c : cases) {
    sink_->lines.clear();
    std::vector<std::string> args = {"--json", "--output", out_dir()};
    args.insert(args.end(), c.targets.begin(), c.targets.end());
    EXPECT_EQ(run_road(args), c.status) << c.targets[0] << " " << c.targets.back();
  }
}

// The error names the target it belongs to; its message stays the engine's own.
TEST_F(TransferRoad, EngineFailureIsAnErrorRecordWithoutResult) {
  const std::string url = "http://127.0.0.1:9/unreachable";
  EXPECT_EQ(run_road({"--json", "--output", out_dir(), url}), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"target_classified", "error"}));
  EXPECT_EQ(key_order(lines()[1]), (std::vector<std::string>{"event", "timestamp", "message", "target"}));
  EXPECT_EQ(parse_line(lines()[1])["message"], "connection refused");
  EXPECT_EQ(parse_line(lines()[1])["target"], url);
  EXPECT_EQ(engine.downloads, 0);

  sink_->lines.clear();
  EXPECT_EQ(run_road({"--output", out_dir(), url}), 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{"target: " + url + " (direct)\n",
                                               "error: " + url + ": connection refused\n"}));
}

TEST_F(TransferRoad, ValidationFailuresStopBeforeTheEngine) {
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--checksum", "nothex"}, "invalid checksum \"nothex\": expected [algo:]<hex>"},
      {{"--header", "NoColon"}, "invalid --header \"NoColon\": expected 'Name: Value'"},
      {{"--header", ": v"}, "invalid --header \": v\": empty header name"},
      {{"--limit-rate", ""}, "Empty rate string"},
      {{"--limit-rate", "lots"}, "Unparseable rate specification: 'lots'"},
  };
  for (const auto& c : cases) {
    sink_->lines.clear();
    std::vector<std::string> args = {"--json", "--output", out_dir()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("http://127.0.0.1:9/f.bin");
    EXPECT_EQ(run_road(args), 2) << c.message;
    EXPECT_EQ(events(), (std::vector<std::string>{"target_classified", "error"})) << c.message;
    EXPECT_EQ(parse_line(lines().back())["message"], c.message);
  }
  EXPECT_TRUE(engine.requests.empty());
}

TEST_F(TransferRoad, InputFileProblemsAreReportedAndOtherTargetsStillRun) {
  const std::string missing = (home() / "nope.txt").string();
  EXPECT_EQ(run_road({"--json", "--output", out_dir(), "--input-file", missing, "http://127.0.0.1:9/ok"}), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"error", "target_classified", "watchdog_action", "progress", "result"}));
  EXPECT_EQ(parse_line(lines()[0])["message"],
            "cannot read input file " + missing + ": No such file or directory");

  sink_->lines.clear();
  EXPECT_EQ(run_road({"--json", "--input-file", missing}), 2);
  EXPECT_EQ(events(), (std::vector<std::string>{"error", "error"}));
}

TEST_F(TransferRoad, ProbeOnlyForLowerCaseHttpOutsideStreamingSites) {
  const struct {
    const char* text;
    bool due;
  } cases[] = {{"http://h/x", true},           {"https://h/x", true},  {"HTTPS://h/x", false},
               {"http:/", false},              {"ftp://h/x", false},   {"", false},
               {"https://www.youtube.com/watch?v=1", false}};
  for (const auto& c : cases) EXPECT_EQ(probe_due(c.text), c.due) << c.text;
}

// A URL named by a download extension is classified by its name alone, so it
// is not probed; its announcement is the same as with a probe.
TEST_F(TransferRoad, UrlWithADownloadExtensionIsNotProbed) {
  EXPECT_EQ(run_road({"--json", "--quiet", "-o", out_dir(), "http://h/dl/a.zip", "http://h/files/data"}), 0);
  EXPECT_EQ(probed, std::vector<std::string>{"http://h/files/data"});
  const auto classified = parse_line(lines()[0]);
  EXPECT_EQ(classified["event"], "target_classified");
  EXPECT_EQ(classified["clean_url"], "http://h/dl/a.zip");
  EXPECT_EQ(classified["filename_hint"], "a.zip");
  EXPECT_TRUE(classified["content_length"].is_null());
  EXPECT_TRUE(classified["accept_ranges"].is_null());
  ASSERT_EQ(engine.requests.size(), 2u);
  EXPECT_EQ(engine.requests[0].url, "http://h/dl/a.zip");
}

// The engine fetches where the probe's redirect led, but the credentials of the
// command line belong to the origin the user typed.
TEST_F(TransferRoad, CredentialsBelongToTheTypedTargetAfterARedirect) {
  probe_final_url = "http://other.example:81/dl/file.bin";
  EXPECT_EQ(run_road({"--json", "-o", out_dir(), "--header", "Authorization: Bearer t", "--cookies", "sid=1",
                      "http://typed.example:80/start"}),
            0);
  ASSERT_EQ(engine.requests.size(), 1u);
  const DownloadRequest& r = engine.requests[0];
  EXPECT_EQ(r.url, "http://other.example:81/dl/file.bin");
  EXPECT_EQ(credentials_origin_url(r), "http://typed.example:80/start");
  EXPECT_EQ(r.cookie_hosts, std::vector<std::string>{"typed.example"});
  EXPECT_EQ(r.headers.first("authorization"), "Bearer t");  // the engine applies the origin rule
}

TEST_F(TransferRoad, UnusableProxyEndsTheCommandBeforeAnyTarget) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      {"--proxy", {"--json", "--proxy", "http://u:pw@bad host:1", "http://h/f"}, {},
       "Invalid proxy http://u:***@bad host:1: Bad hostname"},
      {"environment", {"--json", "magnet:?xt=urn:btih:abc"}, {{"all_proxy", "gopher://p"}},
       "Invalid proxy gopher://p: unsupported proxy scheme gopher"},
  };
  for (const auto& c : cases) {
    proxy_env = EnvSnapshot(c.env);
    sink_->lines.clear();
    EXPECT_EQ(run_road(c.args), 2) << c.name;
    ASSERT_EQ(lines().size(), 1u) << c.name;
    EXPECT_EQ(parse_line(lines()[0])["message"], c.message) << c.name;
  }
  EXPECT_TRUE(isp_calls.empty());
  EXPECT_TRUE(probed.empty());
  EXPECT_TRUE(engine.requests.empty());
}

TEST_F(TransferRoad, MediaTargetsGoToTheMediaWorkerNotTheProbe) {
  test::ScopedEnv worker("KORVEL_MEDIA_WORKER", "/nonexistent/reelgrab");
  EXPECT_EQ(run_road({"--json", "some search words"}), 4);
  EXPECT_EQ(events(), (std::vector<std::string>{"target_classified", "error"}));
  EXPECT_EQ(parse_line(lines()[1])["message"],
            "missing dependency: KORVEL_MEDIA_WORKER does not point to an executable `reelgrab` "
            "binary: /nonexistent/reelgrab");
  EXPECT_TRUE(probed.empty());
}

// The saved line shows a name from the worker with its control and
// bidirectional characters escaped: it stays one line and reads as stored.
TEST_F(TransferRoad, SavedLineEscapesControlAndBidirectionalCharacters) {
  media_worker = media_;
  MediaOpOutcome claimed;
  claimed.claimed = true;
  claimed.data.emplace();
  claimed.data->paths = {"/videos/clip\xe2\x80\xaevmw.exe\nresult: success"};
  media.answer = claimed;
  EXPECT_EQ(run_road({"--output", "road-media-test-out", "https://www.youtube.com/watch?v=1"}), 0);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1], "saved: /videos/clip\\u{202e}vmw.exe\\nresult: success\n");
}

TEST_F(TransferRoad, ClaimedMediaTargetShowsWhereItWasSavedAndNoResult) {
  media_worker = media_;
  MediaOpOutcome claimed;
  claimed.claimed = true;
  claimed.data.emplace();
  claimed.data->filename = "clip.mp4";
  claimed.data->paths = {"/videos/clip.webm"};
  media.answer = claimed;
  EXPECT_EQ(run_road({"--output", "road-media-test-out", "https://www.youtube.com/watch?v=1"}), 0);
  ASSERT_EQ(lines().size(), 2u);  // the classification, then the saved line
  EXPECT_EQ(lines()[1], "saved: /videos/clip.webm\n");
  ASSERT_EQ(media.jobs.size(), 1u);
  EXPECT_EQ(media.jobs[0].out_dir, std::filesystem::current_path() / "road-media-test-out");
  EXPECT_TRUE(probed.empty());
  EXPECT_TRUE(engine.requests.empty());
  std::filesystem::remove(std::filesystem::current_path() / "road-media-test-out");

  sink_->lines.clear();  // JSON mode and --quiet show no saved line
  EXPECT_EQ(run_road({"--json", "--output", out_dir(), "https://www.youtube.com/watch?v=1"}), 0);
  EXPECT_EQ(events(), std::vector<std::string>{"target_classified"});
}

TEST_F(TransferRoad, DeclinedMediaTargetIsFetchedDirectlyAsTrimmedText) {
  media_worker = media_;  // declines: claimed false
  EXPECT_EQ(run_road({"--json", "--output", out_dir(), " https://www.youtube.com/watch?v=1 "}), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"target_classified", "watchdog_action", "progress", "result"}));
  ASSERT_EQ(engine.requests.size(), 1u);
  EXPECT_EQ(engine.requests[0].url, "https://www.youtube.com/watch?v=1");
  EXPECT_EQ(parse_line(lines().back())["target_type"], "direct");
}

// With no worker installed, a target that went to the worker only for want of
// a better answer is fetched directly; streaming sites, searches and HTML pages
// are still handed to the worker (which then reports itself missing).
TEST_F(TransferRoad, WithoutAWorkerOnlyUnresolvedTargetsAreFetchedDirectly) {
  media_worker = media_;
  media.present = false;
  media.answer = Outcome::missing_dependency("media worker `reelgrab` not found");
  const struct {
    std::string target;
    std::string content_type;  // of the probe's answer
    bool fetched;
  } cases[] = {
      {"ftp://127.0.0.1:9/data", "", true},  // no probe: unresolved
      {"http://127.0.0.1:9/page", "text/html", false},
      {"https://www.youtube.com/watch?v=1", "", false},
      {"some search words", "", false},
  };
  for (const auto& c : cases) {
    network_->content_type = c.content_type;
    engine.requests.clear();
    media.jobs.clear();
    sink_->lines.clear();
    EXPECT_EQ(run_road({"--json", "--output", out_dir(), c.target}), c.fetched ? 0 : 4) << c.target;
    EXPECT_EQ(parse_line(lines().front())["target_type"], c.target.starts_with("some") ? "search" : "stream")
        << c.target;
    EXPECT_EQ(media.jobs.size(), c.fetched ? 0u : 1u) << c.target;
    ASSERT_EQ(engine.requests.size(), c.fetched ? 1u : 0u) << c.target;
    if (!c.fetched) continue;
    EXPECT_EQ(engine.requests[0].url, c.target);
    const auto result = parse_line(lines().back());
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["target_type"], "direct");
  }
}

TEST_F(TransferRoad, MediaWorkerFailuresKeepOnlyTheirCommandKinds) {
  media_worker = media_;
  const struct {
    Outcome error;
    int status;
  } cases[] = {
      {Outcome::usage("bad format"), 2},
      {Outcome::missing_dependency("no worker"), 4},
      {Outcome::interrupted("stopped"), 130},
      {Outcome::verification_failed("odd"), 1},
      {Outcome::failure("broke"), 1},
  };
  for (const auto& c : cases) {
    media.answer = c.error;
    sink_->lines.clear();
    EXPECT_EQ(run_road({"--json", "--output", out_dir(), "some search words"}), c.status) << c.error.text();
    EXPECT_EQ(events(), (std::vector<std::string>{"target_classified", "error"})) << c.error.text();
  }
  EXPECT_TRUE(engine.requests.empty());
}

}  // namespace
}  // namespace korvel
