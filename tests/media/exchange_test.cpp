#include "media/exchange.h"

#include <asio.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "media/progress.h"
#include "support/collecting_media_sink.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using nlohmann::json;

const std::string kFake = std::string(KORVEL_TEST_SOURCE_DIR) + "/media/fake_reelgrab.py";

const json kVersions = {{"worker_version", "1.0"},
                        {"yt_dlp_version", "2024"},
                        {"mutagen_version", "1"},
                        {"ffmpeg_version", nullptr}};

json result_frame(json data) {
  return {{"frame", {{"frame", "result"}, {"ok", true}, {"versions", kVersions}, {"data", data}}}};
}
json error_frame(const std::string& kind, const std::string& message) {
  return {{"frame",
           {{"frame", "error"},
            {"error", {{"kind", kind}, {"message", message}}},
            {"versions", kVersions}}}};
}
json progress_frame(int downloaded, int total) {
  return {{"frame",
           {{"frame", "progress"}, {"downloaded_bytes", downloaded}, {"total_bytes", total},
            {"speed_bps", 10}}}};
}

class MediaExchange : public ::testing::Test {
 protected:
  // Runs the fake worker with the given per-op steps.
  void script(const json& steps) {
    script_env_.emplace("FAKE_WORKER_SCRIPT", steps.dump());
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    asio::io_context ctx;
    std::optional<T> out;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        asio::detached);
    ctx.run();
    return std::move(*out);
  }

  Result<MediaOpOutcome> media_op(std::chrono::nanoseconds idle = std::chrono::seconds(10)) {
    MediaWorkerSettings settings{idle};
    return run(call_media_op(settings, MediaJob{"some words", dir_.path(), {true, "best", {}}},
                             sink_));
  }

  std::vector<json> logged_requests() {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  test::TempDir dir_;
  std::string log_ = (dir_ / "worker.log").string();
  test::ScopedEnv worker_{"KORVEL_MEDIA_WORKER", kFake};
  test::ScopedEnv log_env_{"FAKE_WORKER_LOG", log_};
  std::optional<test::ScopedEnv> script_env_;
  test::CollectingMediaSink sink_;
};

TEST_F(MediaExchange, ClaimedTargetRunsTwoWorkersWithFreshIds) {
  script({{"claims", {result_frame({{"claims", true}})}},
          {"download_managed",
           {progress_frame(50, 200), {{"raw", "\r\n   \n"}},
            result_frame({{"filename", "a.mp4"}, {"paths", {"/x/a.mp4"}}})}}});
  auto out = media_op();
  ASSERT_TRUE(out.ok()) << out.error().debug();
  EXPECT_TRUE(out->claimed);
  ASSERT_TRUE(out->data);
  EXPECT_EQ(out->data->paths, std::vector<std::string>{"/x/a.mp4"});

  auto reqs = logged_requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json claims = json::parse(reqs[0]["line"].get<std::string>());
  const json download = json::parse(reqs[1]["line"].get<std::string>());
  EXPECT_EQ(claims["op"], "claims");
  EXPECT_EQ(claims["options"], json({{"audio_only", false}, {"format", nullptr},
                                     {"cookies_from_browser", nullptr}}));
  EXPECT_EQ(download["op"], "download_managed");
  EXPECT_EQ(download["options"]["format"], "best");
  EXPECT_EQ(claims["target"], "some words");
  EXPECT_NE(claims["request_id"], download["request_id"]);
  EXPECT_EQ(reqs[0]["extra"], "");  // exactly one line, then end of input
  ASSERT_EQ(sink_.lines.size(), 1u);  // progress of the download only
  EXPECT_NE(sink_.lines[0].find("\"percent\": 25.0"), std::string::npos);
}

TEST_F(MediaExchange, ClaimsAnswers) {
  const std::pair<json, std::string> cases[] = {
      {true, ""},
      {json::object(), "Failure(\"claims result missing boolean `claims`\")"},
      {{{"claims", "yes"}}, "Failure(\"claims result missing boolean `claims`\")"},
  };
  for (const auto& [data, expected] : cases) {
    std::filesystem::remove(log_);
    script({{"claims", {result_frame(data)}}, {"download_managed", {result_frame(json::object())}}});
    auto out = media_op();
    EXPECT_EQ(out.ok() ? "" : out.error().debug(), expected) << data.dump();
    EXPECT_EQ(logged_requests().size(), expected.empty() ? 2u : 1u) << data.dump();
  }
}

TEST_F(MediaExchange, DeclinedTargetStartsNoSecondWorker) {
  script({{"claims", {result_frame({{"claims", false}})}}});
  auto out = media_op();
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->claimed);
  EXPECT_FALSE(out->data);
  EXPECT_EQ(logged_requests().size(), 1u);
}

TEST_F(MediaExchange, WorkerErrorKindsMapToOutcomes) {
  const std::pair<std::string, OutcomeKind> cases[] = {
      {"dependency", OutcomeKind::MissingDependency}, {"usage", OutcomeKind::Usage},
      {"interrupted", OutcomeKind::Interrupted},      {"download", OutcomeKind::Failure},
      {"weird", OutcomeKind::Failure},                {"", OutcomeKind::Failure},
  };
  for (const auto& [kind, outcome] : cases) {
    script({{"claims", {error_frame(kind, "m"), {{"sleep", 30}}}}});
    auto out = media_op();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), outcome) << kind;
    EXPECT_EQ(out.error().message(), "m");
  }
}

TEST_F(MediaExchange, BrokenConversations) {
  const std::pair<json, std::string> cases[] = {
      {json::array({progress_frame(1, 2)}),
       "Failure(\"media worker exited without a terminal frame\")"},
      {json::array({{{"frame", {{"frame", "progress"}, {"request_id", "other"}}}}}),
       "Failure(\"request_id mismatch: expected"},
      {json::array({{{"frame", {{"frame", "result"}, {"protocol", "korvel-media/2"}}}}}),
       "MissingDependency(\"unsupported protocol major version: 2 (expected 1)\")"},
      {json::array({{{"raw_hex", "ff0a"}}}), "Failure(\"cannot read media worker stdout: "},
  };
  for (const auto& [steps, expected] : cases) {
    script({{"claims", steps}});
    auto out = media_op();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().debug().rfind(expected, 0), 0u) << out.error().debug();
  }
}

TEST_F(MediaExchange, LineEndings) {
  for (const std::string ending : {"\r\n", ""}) {
    json step = result_frame(false);
    step["ending"] = ending;
    script({{"claims", {progress_frame(1, 2), step}}});
    auto out = media_op();
    ASSERT_TRUE(out.ok()) << out.error().debug();
    EXPECT_FALSE(out->claimed);
  }
}

TEST_F(MediaExchange, SilentWorkerTimesOutAndIsKilled) {
  script({{"claims", {{{"sleep", 30}}}}});
  const auto start = std::chrono::steady_clock::now();
  auto out = media_op(std::chrono::milliseconds(1500));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().debug(), "Failure(\"media worker timed out after 1.5s without output\")");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (const auto& req : logged_requests()) {  // none when it was killed before starting up
    EXPECT_NE(::kill(req["pid"].get<int>(), 0), 0);
  }
}

TEST_F(MediaExchange, LingeringWorkerIsKilledAfterTheGrace) {
  script({{"claims", {result_frame(false), {{"sleep", 30}}}}});
  const auto start = std::chrono::steady_clock::now();
  auto out = media_op();
  ASSERT_TRUE(out.ok()) << out.error().debug();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
  const int pid = logged_requests().at(0)["pid"];
  EXPECT_NE(::kill(pid, 0), 0);
}

// A worker line is read up to kMaxWorkerLineBytes: a line just within it is
// read whole; a 64 MiB one ends the exchange once the bound is passed, the
// worker is stopped, and it never gets most of the line out.
TEST_F(MediaExchange, ALineLongerThanTheBoundStopsTheWorker) {
  const std::string counted = (dir_ / "written").string();
  const std::int64_t within = static_cast<std::int64_t>(kMaxWorkerLineBytes) - 1;
  script({{"claims", {{{"long_line", within}, {"fill", " "}}, result_frame(false)}}});
  // The idle time-out covers a whole line: room for a loaded machine.
  auto short_enough = media_op(std::chrono::seconds(120));
  ASSERT_TRUE(short_enough.ok()) << short_enough.error().debug();
  EXPECT_FALSE(short_enough->claimed);

  std::filesystem::remove(log_);
  const std::int64_t long_line = std::int64_t{64} << 20;
  script({{"claims", {{{"long_line", long_line}, {"count_to", counted}}, result_frame(false)}}});
  auto out = media_op(std::chrono::seconds(120));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().debug(), "Failure(\"media worker line longer than 4194304 bytes\")");
  const int pid = logged_requests().at(0)["pid"];
  EXPECT_NE(::kill(pid, 0), 0);
  // What a pipe holds beside what was read: far less than the whole line.
  const std::int64_t written = std::stoll(test::read_file(counted));
  EXPECT_LT(written, std::int64_t{16} << 20);
}

// The bound holds whatever the reads bring: a line one piece longer than it,
// whose line feed goes out with its last bytes (and so may come in the same
// read), is refused; a line of exactly the bound is read.
TEST_F(MediaExchange, TheLineBoundHoldsWhenTheLineFeedComesWithTheLastBytes) {
  const struct {
    std::int64_t length;
    bool accepted;
  } cases[] = {
      {static_cast<std::int64_t>(kMaxWorkerLineBytes) + 4096, false},
      {static_cast<std::int64_t>(kMaxWorkerLineBytes) + 1, false},
      {static_cast<std::int64_t>(kMaxWorkerLineBytes), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::filesystem::remove(log_);
    script({{"claims", {{{"long_line", c.length}, {"fill", " "}, {"feed_in_last_piece", true}}, result_frame(false)}}});
    auto out = media_op(std::chrono::seconds(120));
    if (c.accepted) {
      ASSERT_TRUE(out.ok()) << out.error().debug();
      EXPECT_FALSE(out->claimed);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().debug(), "Failure(\"media worker line longer than 4194304 bytes\")");
    }
  }
}

// The idle time-out waits for a line, not for bytes: a worker writing a byte
// every 200 ms without a line feed is stopped once the time-out passes.
TEST_F(MediaExchange, BytesWithoutALineFeedDoNotPutTheTimeOutOff) {
  script({{"claims", {{{"trickle", 100}, {"every", 0.2}}, result_frame(false)}}});
  const auto start = std::chrono::steady_clock::now();
  auto out = media_op(std::chrono::milliseconds(1500));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().debug(), "Failure(\"media worker timed out after 1.5s without output\")");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(MediaExchange, UnstartableWorker) {
  const auto plain = dir_ / "reelgrab";
  test::write_file(plain, "not a program");
  test::ScopedEnv worker("KORVEL_MEDIA_WORKER", plain.string());
  auto out = media_op();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().debug(), "MissingDependency(\"cannot start media worker " +
                                     plain.string() + ": Permission denied\")");
}

TEST(MediaProgressLine, EntriesAndNumberForms) {
  struct Case {
    MediaProgress p;
    std::string tail;
  };
  const Case cases[] = {
      {{50, 200, 1000, std::nullopt},
       "\"downloaded_bytes\": 50, \"total_bytes\": 200, \"percent\": 25.0, \"speed_bps\": 1000.0}"},
      {{5, 0, 1, std::nullopt}, "\"downloaded_bytes\": 5, \"total_bytes\": 0, \"speed_bps\": 1.0}"},
      {{5, std::nullopt, 1, 12.0}, "\"downloaded_bytes\": 5, \"speed_bps\": 1.0, \"eta_seconds\": 12.0}"},
      {{1, 3, 0, 12.5},
       "\"downloaded_bytes\": 1, \"total_bytes\": 3, \"percent\": 33.33333333333333, "
       "\"speed_bps\": 0.0, \"eta_seconds\": 12.5}"},
      {{2, 3, 0, std::nullopt},
       "\"downloaded_bytes\": 2, \"total_bytes\": 3, \"percent\": 66.66666666666666, \"speed_bps\": 0.0}"},
      {{300, 200, 0, std::nullopt},
       "\"downloaded_bytes\": 300, \"total_bytes\": 200, \"percent\": 150.0, \"speed_bps\": 0.0}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_progress_line(c.p, "t\u00e9", 1700000000.123),
              "{\"event\": \"progress\", \"timestamp\": 1700000000.123, \"title\": \"t\\u00e9\", " +
                  c.tail + "\n");
  }
}

}  // namespace
}  // namespace korvel
