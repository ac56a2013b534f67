// What one worker id of a transfer is doing: the stage of its request, its
// URL, and the new bytes of its answer over a sliding window, from which its
// rates are read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/retry_pacing.h"
#include "platform/clock.h"

namespace korvel {

// What one worker id is doing, as a recycle judges it. A worker between
// requests holds no connection at work, and a request waiting for its head is
// within the worker's own bound of that wait: a recycle spares both. An answer
// that began less than a quarter of a window (kActivityWindow) ago is spared
// too: its rate is not known yet. Any other answer is replaced when it
// brought nothing in its window, or when it is slow beside the connections
// streaming at the same time (recycle_candidates). Connections that are
// alike are left alone, unless together they go a fraction of what the
// transfer once went; every recycle starts with one replacement and starts
// more only once one has paid (rolling_recycle.h).
struct WorkerActivity {
  enum class Stage : std::uint8_t { Between, AwaitingHead, Streaming };
  Stage stage = Stage::Between;
  SteadyTime asked{};  // the request was sent
  SteadyTime began{};  // the head came
  SteadyTime moved{};  // the head came, or the last new bytes
  std::string uri;     // the request's URI
  // New bytes in two halves of the window: the current half (from `half`)
  // and the one before.
  SteadyTime half{};
  std::uint64_t bytes_now = 0;
  std::uint64_t bytes_before = 0;

  void awaiting_head(SteadyTime now, std::string request_uri);
  void head(SteadyTime now);
  void delivered(std::uint64_t bytes, SteadyTime now);
  std::uint64_t window_bytes(SteadyTime now) const;
  // Bytes per second over the window as it stands, over at least half a
  // window: a short burst does not count as a high rate.
  double window_rate(SteadyTime now) const;
  // Bytes per second over the current half of the window once it has run a
  // quarter of the window, else window_rate: a connection throttled half a
  // second ago reads slow.
  double recent_rate(SteadyTime now) const;
};

}  // namespace korvel
