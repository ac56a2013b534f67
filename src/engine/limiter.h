// The bandwidth limiter of one transfer: a token bucket in bytes per second
// shared by all its connection workers, which may go into debt. A worker
// charges the bytes it is about to write (consume_tokens) and, when that left
// the bucket below zero, waits until the credit granted since then covers its
// debt (limiter_wait_time). The bucket holds at most one second of the rate.
// A rate of 0 means no limit and costs one atomic read per charge.
//
// Thread-safe: one lock guards the bucket; the rate is also kept in an atomic
// word for the unlocked fast path. The waiting itself (acquire_bandwidth) is in
// engine/bandwidth_wait.h; set_rate_limit calls the waker installed here so
// that every waiter looks at its ticket again.
//
// Error conventions: nothing here fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace korvel {

// What a worker that went into debt holds: the credit total at which its
// debt (and every debt taken before it) is paid, and the limiter's generation
// when it charged (a cleared rate voids older tickets).
struct DebtTicket {
  double target_total = 0.0;
  std::uint64_t generation = 0;
};

class BandwidthLimiter {
 public:
  // `rate` in bytes per second, 0 for no limit; `clock` defaults to the
  // real clock, whose monotonic time it reads.
  explicit BandwidthLimiter(std::uint64_t rate, std::shared_ptr<const Clock> clock = nullptr);
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // Charges n bytes; a ticket only when the balance went below zero.
  std::optional<DebtTicket> consume_tokens(std::uint64_t n);
  // How long the ticket's holder must still wait; nullopt when it need not
  // (shortfall below one byte, no limit any more, or a voided ticket).
  std::optional<std::chrono::nanoseconds> limiter_wait_time(const DebtTicket& ticket);
  // Sets the limit (absent or 0: none). A change wakes every waiter; setting
  // the current rate again does nothing.
  void set_rate_limit(std::optional<std::uint64_t> rate);

  std::uint64_t rate() const { return rate_word_.load(std::memory_order_relaxed); }
  // Called (outside the lock) after every effective rate change.
  void set_waker(std::function<void()> waker) { waker_ = std::move(waker); }

  // For tests: the bucket's balance and credit total.
  double tokens() const;
  double total_added() const;

 private:
  void refill(std::chrono::steady_clock::time_point now);

  std::shared_ptr<const Clock> clock_;
  std::function<void()> waker_;
  std::atomic<std::uint64_t> rate_word_;
  mutable std::mutex mutex_;
  std::uint64_t rate_;
  double tokens_ = 0.0;
  double total_added_ = 0.0;
  std::uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point last_refill_;
};

}  // namespace korvel
