// The segmented transfer end to end against the fault-injecting loopback server.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include <asio/experimental/awaitable_operators.hpp>

#include "engine/state.h"
#include "engine/transfer_setup.h"
#include "support/filling_disk.h"
#include "support/test_server.h"
#include "transfer_fixture.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::RecordingProgressSink;
using test::request_to;
using test::outcome_of;
using test::run_transfer_once;
using test::TestServer;

std::string generated(std::uint64_t n) { return TestServer::generated(0, n); }

std::size_t ranged_requests(const TestServer& server, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : server.requests_for(path)) n += r.header("range") ? 1 : 0;
  return n;
}

struct Served {
  const char* name;
  json route;            // the answer (or answers) of /f
  std::uint64_t size;    // bytes of the file
  bool segmented;        // more than one ranged request expected
};

TEST(Transfer, BodiesArriveWhole) {
  const Served cases[] = {
      {"ranged", {{"body_size", 2000000}, {"ranges", true}}, 2000000, true},
      {"ranged, every answer cut short",
       {{"body_size", 1000000}, {"ranges", true}, {"reset_after", 150000}},
       1000000,
       true},
      {"no ranges", {{"body_size", 500000}}, 500000, false},
      {"ranges announced but ignored",
       {{"body_size", 500000}, {"headers", {{"Accept-Ranges", "bytes"}}}},
       500000,
       false},
      {"chunked without length", {{"body_size", 400000}, {"chunked", true}}, 400000, false},
      {"empty", {{"body_size", 0}, {"ranges", true}}, 0, false},
  };
  for (const Served& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes", {{"/f", c.route}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    RecordingProgressSink sink;
    auto run = run_transfer_once(request_to(server.url("/f"), dest), sink);
    const DownloadOutcome& out = outcome_of(run);
    EXPECT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_EQ(out.bytes, c.size);
    EXPECT_EQ(test::read_file(dest), generated(c.size));
    EXPECT_FALSE(test::side_files_left(dest));
    EXPECT_LT(run.seconds, 20.0);
    if (c.segmented) {
      EXPECT_GT(ranged_requests(server, "/f"), 1u);
    }
    ASSERT_FALSE(sink.snapshots.empty());
    EXPECT_TRUE(sink.actions.empty());  // no transfer options: no watchdog
  }
}

TEST(Transfer, SingleStreamCutShortFails) {
  struct Case {
    const char* name;
    json route;
    const char* error_part;
    int exit_code;
  };
  const Case cases[] = {
      // The probe sees 300000 bytes without ranges; the body then ends cleanly early.
      {"clean early end",
       json::array({{{"body_size", 300000}}, {{"body_size", 200000}, {"chunked", true}}}),
       "verification failed: size mismatch: 200000 of 300000 bytes",
       3},
      // Every answer breaks off at the same byte: no new byte, no endless retry.
      {"connection reset", {{"body_size", 300000}, {"reset_after", 100000}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes", {{"/f", c.route}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    RecordingProgressSink sink;
    auto run = run_transfer_once(request_to(server.url("/f"), dest), sink);
    const DownloadOutcome& out = outcome_of(run);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_NE(out.error.value_or("").find(c.error_part), std::string::npos) << *out.error;
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_LT(run.seconds, 15.0);
  }
}

TEST(Transfer, ResumesOnlyTheSameRemoteFile) {
  constexpr std::uint64_t kSize = 400000;
  constexpr std::uint64_t kCursor = 150000;
  struct Case {
    const char* name;
    const char* server_etag;
    bool resumed;
  };
  const Case cases[] = {{"same ETag", "\"v1\"", true}, {"new ETag, same size", "\"v2\"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes",
                            {{"/f",
                              {{"body_size", kSize},
                               {"ranges", true},
                               {"headers", {{"ETag", c.server_etag}}}}}}}});
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    test::leave_state(dest, server.url("/f"), kSize, kCursor, "\"v1\"", c.resumed);
    DownloadRequest request = request_to(server.url("/f"), dest, 2);
    request.resume = true;
    RecordingProgressSink sink;
    auto run = run_transfer_once(request, sink);
    const DownloadOutcome& out = outcome_of(run);
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_EQ(test::read_file(dest), generated(kSize));
    std::uint64_t lowest = kSize;
    for (const auto& r : server.requests_for("/f")) {
      auto range = r.header("range");
      if (!range || *range == kProbeRange) continue;  // the probe's first byte
      lowest = std::min<std::uint64_t>(lowest, std::stoull(range->substr(6)));
      // A range is only ever tied to the file the server serves now, never
      // to the one a stale state describes.
      if (auto v = r.header("if-range")) {
        EXPECT_EQ(*v, c.server_etag) << *range;
      }
    }
    // Resumed: only what the state does not claim is asked for. Not resumed:
    // the claimed bytes are fetched again (all but the probe's first byte).
    if (c.resumed) {
      EXPECT_GE(lowest, kCursor);
    } else {
      EXPECT_EQ(lowest, 1u);
    }
  }
}

// A state holding thousands of unfinished rows (each half done) is resumed
// with a bounded number of requests, not one per row, and the file is whole.
TEST(Transfer, ManyUnfinishedRowsResumeInFewRequests) {
  constexpr std::uint64_t kSize = 3000000;
  constexpr std::uint64_t kRow = 1000;
  TestServer server(json{{"routes", {{"/f", {{"body_size", kSize}, {"ranges", true}}}}}});
  test::TempDir dir;
  const auto dest = dir / "f.bin";
  std::string part = generated(kSize);
  ResumeState st;
  st.url = st.final_url = server.url("/f");
  st.dest = dest;
  st.size = kSize;
  for (std::uint64_t at = 0; at < kSize; at += kRow) {
    st.segments.push_back({at, at + kRow / 2, at + kRow});
    std::fill_n(part.begin() + static_cast<std::ptrdiff_t>(at + kRow / 2), kRow / 2, '\0');
  }
  test::write_file(part_file_path(dest), part);
  st.segments = test::with_digests(std::move(st.segments), part);
  ASSERT_TRUE(write_resume_state(st, resume_state_path(dest)));
  DownloadRequest request = request_to(server.url("/f"), dest, 1);
  request.resume = true;
  RecordingProgressSink sink;
  auto run = run_transfer_once(request, sink);
  ASSERT_TRUE(outcome_of(run).ok) << outcome_of(run).error.value_or("");
  EXPECT_EQ(test::read_file(dest), generated(kSize));
  // Every request is ranged (the saved halves are kept, not fetched again),
  // and there are a few hundred, not one per row.
  const auto asked = server.requests_for("/f");
  EXPECT_LE(asked.size(), 300u);
  for (const auto& r : asked) EXPECT_TRUE(r.header("range")) << "a request for the whole file";
}

// Answers that contradict each other on the file's length (a 206 for the
// probe's first byte with an empty Content-Length, a GET without Range stating
// 299999 bytes and serving ranges, every range stating a total of 300000)
// end in a clean failure naming both lengths, never in a file of either
// length. (Where a ranged answer stated the length the plain one states, the
// plain stream brings the file: WrongAnswersFailWithTheirOwnMessage.)
TEST(Transfer, AnswersStatingTwoLengthsFail) {
  const json plain = {{"body_size", 299999}, {"headers", {{"Accept-Ranges", "bytes"}}}};
  const json ranges = {{"body_size", 300000}, {"ranges", true}, {"plain_get", plain}};
  json first = ranges;
  first["content_length"] = "";
  first["close"] = true;
  TestServer server(json{{"routes", {{"/f", json::array({first, ranges})}}}});
  test::TempDir dir;
  RecordingProgressSink sink;
  auto run = run_transfer_once(request_to(server.url("/f"), dir / "f.bin"), sink);
  const DownloadOutcome& out = outcome_of(run);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.error.value_or(""), "answers state two lengths of the file: 300000 and 299999 bytes");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.bin"));
}

TEST(Transfer, RateLimitHoldsTheTransferBack) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 4 << 20}, {"ranges", true}}}}}});
  test::TempDir dir;
  DownloadRequest request = request_to(server.url("/f"), dir / "f.bin");
  request.rate_limit = 1 << 20;
  RecordingProgressSink sink;
  auto run = run_transfer_once(request, sink);
  EXPECT_TRUE(outcome_of(run).ok);
  EXPECT_GE(run.seconds, 3.5);
  EXPECT_LT(run.seconds, 40.0);
}

// Drives set-up and the coordinator directly, so that a test can send commands.
struct Direct {
  std::optional<Result<TransferSummary>> result;
  double seconds = 0.0;
};

Direct run_direct(DownloadRequest request, TransferLimits limits,
                  std::function<Task<void>(OpenedTransfer&)> during,
                  PartWrites& writes = system_part_writes()) {
  Runtime rt;
  Direct out;
  const auto start = std::chrono::steady_clock::now();
  rt.block_on([&]() -> Task<bool> {
    auto probed = co_await probe_target(request, EngineTiming{});
    if (!probed) {
      ADD_FAILURE() << probed.error().text();
      co_return false;
    }
    auto client = build_engine_client(std::nullopt, std::nullopt, 15s, std::nullopt);
    auto opened = open_segmented_transfer(co_await asio::this_coro::executor, probed->request,
                                          probed->probe, std::move(*client), limits, writes);
    if (!opened) {
      ADD_FAILURE() << opened.error().text();
      co_return false;
    }
    co_await during(*opened);
    while (!opened->coordinator->result) co_await opened->coordinator->done.wait_until(asio::steady_timer::time_point::max());
    out.result = std::move(opened->coordinator->result);
    co_return true;
  }());
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

TEST(Transfer, SetRateToUnlimitedFinishesAtFullSpeed) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 4 << 20}, {"ranges", true}}}}}});
  test::TempDir dir;
  DownloadRequest request = request_to(server.url("/f"), dir / "f.bin");
  request.rate_limit = 128 * 1024;  // 32 s for the whole file
  auto run = run_direct(request, {}, [](OpenedTransfer& t) -> Task<void> {
    co_await sleep_for(700ms);
    EXPECT_TRUE(t.command_sender->try_send(TransferCommand::set_rate(std::nullopt)));
  });
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_EQ((*run.result)->downloaded, 4u << 20);
  EXPECT_LT(run.seconds, 12.0);
  EXPECT_EQ(test::read_file(dir / "f.bin"), generated(4 << 20));
}

TEST(Transfer, LimiterWaitsAreNotStalls) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 300000}, {"ranges", true}}}}}});
  test::TempDir dir;
  TransferLimits limits;
  limits.stall_limit = 1s;
  DownloadRequest request = request_to(server.url("/f"), dir / "f.bin", 2);
  request.rate_limit = 100000;  // about 3 s, in waits longer than the stall limit
  RecordingProgressSink sink;
  auto run = run_transfer_once(request, sink, limits);
  EXPECT_TRUE(outcome_of(run).ok) << outcome_of(run).error.value_or("");
  EXPECT_GE(run.seconds, 2.5);
}

TEST(Transfer, PauseLongerThanTheStallLimitIsNoStall) {
  // The workers' first answers break off early, so their next requests meet the pause.
  TestServer server(json{{"routes",
                          {{"/f", json::array({{{"body_size", 300000}, {"ranges", true}},
                                               {{"body_size", 300000}, {"ranges", true}, {"reset_after", 5000}},
                                               {{"body_size", 300000}, {"ranges", true}, {"reset_after", 5000}},
                                               {{"body_size", 300000}, {"ranges", true}}})}}}});
  test::TempDir dir;
  TransferLimits limits;
  limits.stall_limit = 1s;
  auto run = run_direct(request_to(server.url("/f"), dir / "f.bin", 2), limits,
                        [](OpenedTransfer& t) -> Task<void> {
                          EXPECT_TRUE(t.command_sender->try_send(TransferCommand::pause()));
                          co_await sleep_for(500ms);
                          const std::uint64_t before = t.shared->downloaded;
                          co_await sleep_for(2s);
                          EXPECT_EQ(transfer_status(*t.shared), TransferStatus::Paused);
                          EXPECT_EQ(t.shared->downloaded, before);
                          EXPECT_TRUE(t.command_sender->try_send(TransferCommand::resume()));
                        });
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result) << run.result->error().text();
  EXPECT_GE(run.seconds, 2.5);
  EXPECT_EQ(test::read_file(dir / "f.bin"), generated(300000));
}

TEST(Transfer, CancelEndsAsInterrupted) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 1 << 20}, {"ranges", true}, {"rate", 100000}}}}}});
  test::TempDir dir;
  auto run = run_direct(request_to(server.url("/f"), dir / "f.bin"), {},
                        [](OpenedTransfer& t) -> Task<void> {
                          co_await sleep_for(300ms);
                          EXPECT_TRUE(t.command_sender->try_send(TransferCommand::cancel()));
                        });
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().text(), "interrupted: download cancelled");
  EXPECT_LT(run.seconds, 10.0);
  // What was committed stays for a later resume.
  EXPECT_TRUE(std::filesystem::exists(part_file_path(dir / "f.bin")));
  EXPECT_TRUE(std::filesystem::exists(resume_state_path(dir / "f.bin")));
}

// Workers whose answers wait for bandwidth are stopped in that wait.
TEST(Transfer, CancelDuringBandwidthWaitsEndsAsInterrupted) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 1 << 20}, {"ranges", true}}}}}});
  test::TempDir dir;
  DownloadRequest request = request_to(server.url("/f"), dir / "f.bin", 4);
  request.rate_limit = 64 * 1024;  // 16 s for the whole file
  auto run = run_direct(request, {}, [](OpenedTransfer& t) -> Task<void> {
    co_await sleep_for(700ms);
    EXPECT_GT(t.shared->exempt_waits, 0u);
    EXPECT_TRUE(t.command_sender->try_send(TransferCommand::cancel()));
  });
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().text(), "interrupted: download cancelled");
  EXPECT_LT(run.seconds, 10.0);
}

TEST(Transfer, CancelFlagEndsTheDriver) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 1 << 20}, {"ranges", true}, {"rate", 50000}}}}}});
  test::TempDir dir;
  DownloadRequest request = request_to(server.url("/f"), dir / "f.bin");
  request.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  RecordingProgressSink sink;
  auto run = run_transfer_once(request, sink);
  const DownloadOutcome& out = outcome_of(run);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.exit_code, 130);
  EXPECT_EQ(out.error, "interrupted: download cancelled");
  EXPECT_EQ(sink.snapshots.size(), 1u);
}

TEST(Transfer, StallMessage) {
  EXPECT_EQ(stall_message(30s), "transfer stalled: no committed bytes for 30s");
  EXPECT_EQ(stall_message(2s), "transfer stalled: no committed bytes for 2s");
  EXPECT_EQ(stall_message(30s, 15), "transfer stalled: only 15 committed bytes in 30s");
}

// Answers the probe, then sends heads and falls silent.
json silent_after_head() {
  return json{{"routes",
               {{"/f", json::array({{{"body_size", 100000}, {"ranges", true}},
                                    {{"body_size", 100000}, {"ranges", true},
                                     {"stall_after_headers", 120}}})}}}};
}

// The transfer of the server's /f to `dest` over `connections`, with `stall_limit`.
test::RunResult transfer_with_stall_limit(const TestServer& server, const std::filesystem::path& dest,
                                    std::uint32_t connections, std::chrono::nanoseconds stall_limit) {
  TransferLimits limits;
  limits.stall_limit = stall_limit;
  RecordingProgressSink sink;
  return run_transfer_once(request_to(server.url("/f"), dest, connections), sink, limits);
}

TEST(Transfer, SilenceAfterHeadsStalls) {
  TestServer server(silent_after_head());
  test::TempDir dir;
  auto run = transfer_with_stall_limit(server, dir / "f.bin", 2, 2s);
  const DownloadOutcome& out = outcome_of(run);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "transfer stalled: no committed bytes for 2s");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_GE(run.seconds, 2.0);
  EXPECT_LT(run.seconds, 10.0);
}

TEST(Transfer, SilenceAfterHeadsStallsAfterThirtySeconds) {
  TestServer server(silent_after_head());
  test::TempDir dir;
  RecordingProgressSink sink;
  auto run = run_transfer_once(request_to(server.url("/f"), dir / "f.bin", 2), sink);
  const DownloadOutcome& out = outcome_of(run);
  EXPECT_EQ(out.error, "transfer stalled: no committed bytes for 30s");
  EXPECT_GE(run.seconds, 30.0);
  EXPECT_LT(run.seconds, 45.0);
}

// A body that brings a byte a second never falls silent for the stall limit,
// yet brings too little to count as progress: the transfer ends as stalled.
TEST(Transfer, DrippingBodyStalls) {
  TestServer server(json{{"routes",
                          {{"/f", json::array({{{"body_size", 40}, {"ranges", true}},
                                               {{"body_size", 40}, {"ranges", true}, {"rate", 1}}})}}}});
  test::TempDir dir;
  auto run = transfer_with_stall_limit(server, dir / "f.bin", 1, 3s);
  const DownloadOutcome& out = outcome_of(run);
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.error.value_or("").starts_with("transfer stalled: only ")) << out.error.value_or("");
  EXPECT_TRUE(out.error.value_or("").ends_with(" committed bytes in 3s")) << out.error.value_or("");
  EXPECT_LT(run.seconds, 10.0);
}

// The stall floor is a rate over the stall limit: an honest server that
// sends 30 bytes a second is alive however long its body takes (one
// connection at 3 s of stall limit here: 150 bytes take 5 s), a byte every
// 2 s is a stall.
TEST(Transfer, SlowBodiesAgainstTheStallFloor) {
  const struct {
    const char* name;
    double rate;
    bool whole;
  } cases[] = {{"30 bytes a second", 30, true}, {"a byte every 2 s", 0.5, false}};
  constexpr std::uint64_t kSize = 150;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes",
                            {{"/f", json::array({{{"body_size", kSize}, {"ranges", true}},
                                                 {{"body_size", kSize}, {"ranges", true}, {"rate", c.rate}}})}}}});
    test::TempDir dir;
    auto run = transfer_with_stall_limit(server, dir / "f.bin", 1, 3s);
    const DownloadOutcome& out = outcome_of(run);
    if (c.whole) {
      EXPECT_TRUE(out.ok) << out.error.value_or("");
      EXPECT_EQ(test::read_file(dir / "f.bin"), generated(kSize));
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_TRUE(out.error.value_or("").starts_with("transfer stalled: only ")) << out.error.value_or("");
      EXPECT_LT(run.seconds, 10.0);
    }
  }
}

TEST(Transfer, BusyPrimaryFailsOverToMirror) {
  TestServer server(json{{"routes",
                          {{"/p", json::array({{{"body_size", 800000}, {"ranges", true}},
                                               {{"status", 503}, {"body", "busy"}}})},
                           {"/m", {{"body_size", 800000}, {"ranges", true}}}}}});
  test::TempDir dir;
  DownloadRequest request = request_to(server.url("/p"), dir / "f.bin");
  request.mirrors = {server.url("/m")};
  RecordingProgressSink sink;
  auto run = run_transfer_once(request, sink);
  const DownloadOutcome& out = outcome_of(run);
  EXPECT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_EQ(test::read_file(dir / "f.bin"), generated(800000));
  EXPECT_GT(ranged_requests(server, "/m"), 0u);
  EXPECT_LT(run.seconds, 15.0);
}

TEST(Transfer, BusySingleServerIsWaitedOut) {
  TestServer server(json{{"routes",
                          {{"/f", json::array({{{"body_size", 200000}, {"ranges", true}},
                                               {{"status", 503}, {"headers", {{"Retry-After", "1"}}}},
                                               {{"body_size", 200000}, {"ranges", true}}})}}}});
  test::TempDir dir;
  RecordingProgressSink sink;
  auto run = run_transfer_once(request_to(server.url("/f"), dir / "f.bin", 1), sink);
  EXPECT_TRUE(outcome_of(run).ok);
  EXPECT_GE(run.seconds, 1.0);
  EXPECT_EQ(test::read_file(dir / "f.bin"), generated(200000));
}

// Wrong answers to every request fail with their own message. Wrong ranged
// answers while a GET without Range gets the file end with the file, as one
// plain stream.
TEST(Transfer, WrongAnswersFailWithTheirOwnMessage) {
  struct Case {
    const char* name;
    json answer;
    const char* error;  // nullptr: the file comes whole
  };
  const Case cases[] = {
      {"not found", {{"status", 404}, {"body", "gone"}}, "unexpected HTTP 404"},
      {"server error", {{"status", 500}, {"body", "oops"}}, "HTTP 500 from all URIs"},
      {"range at the wrong place",
       {{"body_size", 400000}, {"ranges", true}, {"content_range", "bytes 0-99/400000"}},
       nullptr},
      {"range of another length",
       {{"body_size", 400000}, {"ranges", true}, {"content_range", "bytes 0-199999/400001"}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{
        {"routes", {{"/f", json::array({{{"body_size", 400000}, {"ranges", true}}, c.answer})}}}});
    test::TempDir dir;
    RecordingProgressSink sink;
    auto run = run_transfer_once(request_to(server.url("/f"), dir / "f.bin"), sink);
    const DownloadOutcome& out = outcome_of(run);
    if (c.error == nullptr) {
      EXPECT_TRUE(out.ok) << out.error.value_or("");
      EXPECT_EQ(test::read_file(dir / "f.bin"), generated(400000));
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_NE(out.error.value_or("").find(c.error), std::string::npos) << out.error.value_or("");
    }
    EXPECT_LT(run.seconds, 10.0);  // reported at once, not after the stall limit
  }
}

TEST(Transfer, LocalWriteErrorEndsTheTransfer) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 300000}}}}}});
  test::TempDir dir;
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  RecordingProgressSink sink;
  auto run = run_transfer_once(request_to(server.url("/f"), dir / "f.bin"), sink);
  ::setrlimit(RLIMIT_FSIZE, &old);
  const DownloadOutcome& out = outcome_of(run);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "I/O error: cannot write " + (dir / "f.bin.krv.part").string() + ": File too large (os error 27)");
  EXPECT_LT(run.seconds, 10.0);
}

TEST(Transfer, FullDiskFailsAndALaterRunResumes) {
  constexpr std::uint64_t kSize = 2 << 20;
  TestServer server(json{{"routes",
                          {{"/f",
                            {{"body_size", kSize},
                             {"ranges", true},
                             {"rate", 1 << 20},
                             {"headers", {{"ETag", "\"v1\""}}}}}}}});
  test::TempDir dir;
  const auto dest = dir / "f.bin";
  DownloadRequest request = request_to(server.url("/f"), dest, 2);
  TransferLimits limits;
  limits.checkpoint_interval = 50ms;
  test::FillingDisk disk(kSize / 2);
  auto run = run_direct(request, limits, [](OpenedTransfer&) -> Task<void> { co_return; }, disk);
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().text(),
            "I/O error: cannot write " + (dir / "f.bin.krv.part").string() + ": No space left on device (os error 28)");

  // Every byte the state claims is in the part file.
  auto saved = read_resume_state(resume_state_path(dest));
  ASSERT_TRUE(saved) << saved.error().text();
  const std::string part = test::read_file(part_file_path(dest));
  const std::string want = generated(kSize);
  ASSERT_EQ(part.size(), want.size());
  std::uint64_t claimed = 0;
  for (const SavedSegment& s : saved->segments) {
    const std::uint64_t n = s.cursor - s.start;
    claimed += n;
    EXPECT_EQ(part.compare(s.start, n, want, s.start, n), 0) << s.start << "-" << s.cursor;
  }
  EXPECT_GT(claimed, 0u);
  EXPECT_LE(claimed, kSize / 2);

  // With room again, the next run starts from what the state claims.
  request.resume = true;
  RecordingProgressSink sink;
  auto again = run_transfer_once(request, sink);
  ASSERT_TRUE(outcome_of(again).ok) << outcome_of(again).error.value_or("");
  EXPECT_TRUE(test::read_file(dest) == want);
  ASSERT_FALSE(sink.snapshots.empty());
  EXPECT_EQ(sink.snapshots.front().downloaded_bytes, claimed);
}

// A move into place that fails for a reason of the system (a directory put at
// the destination's name during the run) fails the transfer naming it and
// keeps the part file with a state that claims every byte: once the name is
// free, the next run finishes without asking for a byte of the body again.
TEST(Transfer, AFailedMoveIntoPlaceKeepsEveryByteForTheNextRun) {
  constexpr std::uint64_t kSize = 512 << 10;
  TestServer server(json{{"routes",
                          {{"/f", {{"body_size", kSize}, {"ranges", true}, {"headers", {{"ETag", "\"v1\""}}}}}}}});
  test::TempDir dir;
  const auto dest = dir / "f.bin";
  DownloadRequest request = request_to(server.url("/f"), dest, 2);
  auto run = run_direct(request, {}, [&](OpenedTransfer&) -> Task<void> {
    std::filesystem::create_directory(dest);
    co_return;
  });
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  const std::string text = run.result->error().text();
  EXPECT_NE(text.find("cannot move onto " + dest.string()), std::string::npos) << text;
  EXPECT_EQ(test::read_file(part_file_path(dest)), generated(kSize));
  auto saved = read_resume_state(resume_state_path(dest));
  ASSERT_TRUE(saved) << saved.error().text();
  std::uint64_t claimed = 0;
  for (const SavedSegment& row : saved->segments) claimed += row.cursor - row.start;
  EXPECT_EQ(claimed, kSize);

  std::filesystem::remove(dest);
  const std::size_t asked = server.requests_for("/f").size();
  request.resume = true;
  RecordingProgressSink sink;
  auto again = run_transfer_once(request, sink);
  ASSERT_TRUE(outcome_of(again).ok) << outcome_of(again).error.value_or("");
  EXPECT_EQ(test::read_file(dest), generated(kSize));
  const auto later = server.requests_for("/f");
  for (std::size_t i = asked; i < later.size(); ++i) {
    EXPECT_EQ(later[i].header("range"), "bytes=0-0");  // the probe alone
  }
  EXPECT_FALSE(test::side_files_left(dest));
}

TEST(Transfer, StragglerWorkIsTakenOver) {
  // Connection 1 answers the probe; connection 2 is the first worker's and
  // crawls at 20 kB/s: alone it would need over 20 s for its quarter.
  TestServer server(json{{"routes",
                          {{"/f",
                            {{"body_size", 2 << 20},
                             {"ranges", true},
                             {"rate", 20000},
                             {"rate_connections", {2}}}}}}});
  test::TempDir dir;
  DownloadRequest request = request_to(server.url("/f"), dir / "f.bin", 4);
  request.min_split = 16384;
  RecordingProgressSink sink;
  auto run = run_transfer_once(request, sink);
  EXPECT_TRUE(outcome_of(run).ok);
  EXPECT_LT(run.seconds, 12.0);
  EXPECT_EQ(test::read_file(dir / "f.bin"), generated(2 << 20));
}

}  // namespace
}  // namespace korvel
