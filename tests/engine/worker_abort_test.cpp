// A connection worker aborted by the coordinator (its task cancelled, as a
// recycle does to the connection whose row a replacement took over) ends
// with the Aborted outcome, no exception reaching its task's end, whether it
// waits for its answer or for its turn to ask.
#include "engine/segment_worker.h"

#include <gtest/gtest.h>

#include <ctime>
#include <exception>
#include <functional>
#include <optional>

#include "engine/transfer_setup.h"
#include "platform/clock.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::TestServer;

constexpr std::uint64_t kSize = 1 << 20;

// The probe's finding: the file's size, served in ranges.
ProbeResult ranged_probe(const std::string& url) {
  ProbeResult p;
  p.size = kSize;
  p.final_url = url;
  p.accept_ranges = true;
  return p;
}

struct TaskEnd {
  bool ended = false;
  std::exception_ptr thrown;
  std::optional<WorkerOutcome> outcome;
};

// Runs worker 0 alone on the transfer's first row, aborts it once `waits`
// says it is waiting, and returns how its task ended. The transfer is set up
// on a runtime that never runs, so that its coordinator never starts; the
// worker runs on a runtime of its own.
TaskEnd abort_worker(const SharedTransferPtr& t, const std::function<bool()>& waits) {
  Runtime rt;
  std::optional<AcquiredSegment> row = acquire_segment(t->segments, 0, real_clock()->steady_now());
  EXPECT_TRUE(row);
  if (!row) return {};
  TaskEnd end;
  asio::cancellation_signal signal;
  asio::co_spawn(rt.executor(), segment_worker(t, 0, *row, false),
                 asio::bind_cancellation_slot(signal.slot(), [&end](std::exception_ptr e, WorkerOutcome o) {
                   end.ended = true;
                   end.thrown = e;
                   if (!e) end.outcome = std::move(o);
                 }));
  rt.block_on([](TaskEnd& end, asio::cancellation_signal& signal, const std::function<bool()>& waits) -> Task<void> {
    for (int i = 0; i < 500 && !waits(); ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(waits());
    signal.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 500 && !end.ended; ++i) co_await sleep_for(10ms);
  }(end, signal, waits));
  return end;
}

struct WorkerAbort : ::testing::Test {
  TestServer server{json{{"routes", {{"/f", {{"body_size", kSize}, {"ranges", true}, {"delay_headers", 60}}}}}}};
  test::TempDir dir;
  Runtime never_run;
  SharedTransferPtr t;

  void SetUp() override {
    DownloadRequest request = default_download_request();
    request.url = server.url("/f");
    request.dest = dir / "f.bin";
    request.connections = 1;
    auto client = build_engine_client(std::nullopt, std::nullopt, 15s, std::nullopt);
    ASSERT_TRUE(client);
    auto opened = open_segmented_transfer(never_run.executor(), request, ranged_probe(request.url), *client);
    ASSERT_TRUE(opened) << opened.error().text();
    t = opened->shared;
  }
};

TEST_F(WorkerAbort, AbortedWhileItsRequestWaitsForTheHead) {
  const TaskEnd end = abort_worker(t, [&] { return server.requests_for("/f").size() == 1; });
  ASSERT_TRUE(end.ended);
  EXPECT_FALSE(end.thrown);
  ASSERT_TRUE(end.outcome);
  EXPECT_EQ(end.outcome->kind, WorkerOutcomeKind::Aborted);
}

TEST_F(WorkerAbort, AbortedWhileItWaitsItsTurn) {
  const SteadyTime now = real_clock()->steady_now();
  ASSERT_TRUE(t->pacing.busy(0, "30", 60s, now, std::time(nullptr)));
  ASSERT_GT(t->pacing.slot(0).not_before, now + 10s);
  // Its turn is far off: it waits as soon as it starts, a busy server's wait
  // exempt from the stall rule.
  const TaskEnd end = abort_worker(t, [&] { return t->exempt_waits > 0; });
  ASSERT_TRUE(end.ended);
  EXPECT_FALSE(end.thrown);
  ASSERT_TRUE(end.outcome);
  EXPECT_EQ(end.outcome->kind, WorkerOutcomeKind::Aborted);
  EXPECT_TRUE(server.requests_for("/f").empty());
}

}  // namespace
}  // namespace korvel
