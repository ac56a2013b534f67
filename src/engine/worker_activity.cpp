/*
 * Counts an answer's new bytes in two half-window buckets and turns them into rates. The head
 * starts the buckets and each delivery rotates them when due. Nothing rotates while no bytes
 * arrive, so the readers check the age of `half` themselves.
 */
#include "engine/worker_activity.h"

#include <algorithm>
#include <utility>

namespace korvel {

void WorkerActivity::awaiting_head(SteadyTime now, std::string request_uri) {
  stage = Stage::AwaitingHead;
  asked = now;
  uri = std::move(request_uri);
}

void WorkerActivity::head(SteadyTime now) {
  stage = Stage::Streaming;
  began = moved = half = now;
  bytes_now = bytes_before = 0;
}

void WorkerActivity::delivered(std::uint64_t bytes, SteadyTime now) {
  constexpr auto kHalf = kActivityWindow / 2;
  if (now - half >= kActivityWindow) {
    bytes_before = bytes_now = 0;
    half = now;
  } else if (now - half >= kHalf) {
    bytes_before = std::exchange(bytes_now, 0);
    // Stepping by kHalf, not to `now`, keeps bytes_before exactly the half preceding `half`.
    half += kHalf;
  }
  bytes_now += bytes;
  moved = now;
}

std::uint64_t WorkerActivity::window_bytes(SteadyTime now) const {
  if (now - half >= kActivityWindow) return 0;
  // Past half a window without a rotation, bytes_before has aged out.
  return now - half >= kActivityWindow / 2 ? bytes_now : bytes_now + bytes_before;
}

double WorkerActivity::window_rate(SteadyTime now) const {
  using Seconds = std::chrono::duration<double>;
  constexpr auto kHalf = kActivityWindow / 2;
  const auto since = now - half;
  if (since >= kActivityWindow) return 0.0;
  const SteadyTime from = since >= kHalf ? half : std::max<SteadyTime>(half - kHalf, began);
  // Right after the head `from` equals `now`; the floor prevents dividing by zero.
  const double span = std::max(Seconds(now - from).count(), Seconds(kHalf).count());
  return static_cast<double>(window_bytes(now)) / span;
}

double WorkerActivity::recent_rate(SteadyTime now) const {
  const auto since = now - half;
  if (since >= kActivityWindow) return 0.0;
  if (since < kActivityWindow / 4) return window_rate(now);
  return static_cast<double>(bytes_now) / std::chrono::duration<double>(since).count();
}

}  // namespace korvel
