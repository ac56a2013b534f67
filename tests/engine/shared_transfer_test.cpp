// Which connections a recycle queues: the idle ones and those slow beside the
// others; every one once the transfer went four times as fast as they go
// together now; none when they are alike and the transfer never went faster.
#include "engine/shared_transfer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr double kKB = 1000.0;

// Worker `id` streaming for ten seconds, at `rate` bytes per second over the
// last second.
void streaming(SharedTransfer& t, std::uint32_t id, double rate, SteadyTime now) {
  WorkerActivity& a = worker_activity(t, id);
  a.stage = WorkerActivity::Stage::Streaming;
  a.began = now - 10s;
  a.half = now - 1s;
  a.moved = now - 10ms;
  a.bytes_now = static_cast<std::uint64_t>(rate);
}

TEST(RecycleCandidates, SlowBesideTheOthersOrAllOnceTheTransferFell) {
  const struct {
    const char* name;
    std::vector<double> rates;  // of workers 0, 1, 2
    std::uint64_t best_speed;   // the transfer's best
    std::vector<std::uint32_t> queued;
  } cases[] = {
      // A connection throttled beside two others still fast from their start.
      {"one slow, never faster", {600 * kKB, 100 * kKB, 500 * kKB}, 1500 * 1000, {1}},
      // Answers throttled after their first bytes: the transfer once went far
      // faster; the two still fast now are throttled a moment later.
      {"one slow, once far faster", {600 * kKB, 100 * kKB, 500 * kKB}, 40 * 1000 * 1000, {1, 2, 0}},
      // A link of the user's own: alike, and never much faster together.
      {"alike, never faster", {80 * kKB, 80 * kKB, 80 * kKB}, 300 * 1000, {}},
      {"alike, once far faster", {80 * kKB, 80 * kKB, 80 * kKB}, 40 * 1000 * 1000, {0, 1, 2}},
  };
  Runtime rt;
  const SteadyTime now = SteadyTime{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTransfer t(rt.executor(), 0);
    t.best_speed = c.best_speed;
    for (std::uint32_t id = 0; id < c.rates.size(); ++id) streaming(t, id, c.rates[id], now);
    const RecycleCandidates found = recycle_candidates(t, {0, 1, 2}, now);
    EXPECT_EQ(found.ids, c.queued);
    EXPECT_FALSE(found.none_delivering);
  }
}

}  // namespace
}  // namespace korvel
