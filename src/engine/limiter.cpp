/*
 * A token bucket whose charges are taken at once and may push the balance below zero.
 * consume_tokens() turns a negative balance into a target on the running credit total, and
 * limiter_wait_time() measures how far that total still is from it. Both refill under the lock
 * before they look.
 */
#include "engine/limiter.h"

#include <algorithm>

namespace korvel {

BandwidthLimiter::BandwidthLimiter(std::uint64_t rate, std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : real_clock()),
      rate_word_(rate),
      rate_(rate),
      last_refill_(clock_->steady_now()) {}

void BandwidthLimiter::refill(std::chrono::steady_clock::time_point now) {
  const auto elapsed = now > last_refill_ ? now - last_refill_ : std::chrono::nanoseconds(0);
  last_refill_ = now;
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double added = secs * static_cast<double>(rate_);
  // The total is not capped as the balance is, so ticket targets stay comparable however long the
  // bucket sat full.
  total_added_ += added;
  tokens_ = std::min(tokens_ + added, static_cast<double>(rate_));
}

std::optional<DebtTicket> BandwidthLimiter::consume_tokens(std::uint64_t n) {
  if (rate_word_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  // The rate may have been cleared between the unlocked check and taking the lock.
  if (rate_ == 0) return std::nullopt;
  refill(clock_->steady_now());
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0.0) return std::nullopt;
  // With a total of 500 and a balance of -200 the target is 700; at 100 bytes per second that is
  // two seconds away.
  return DebtTicket{total_added_ - tokens_, generation_};
}

std::optional<std::chrono::nanoseconds> BandwidthLimiter::limiter_wait_time(
    const DebtTicket& ticket) {
  std::lock_guard lock(mutex_);
  if (rate_ == 0 || generation_ != ticket.generation) return std::nullopt;
  refill(clock_->steady_now());
  const double shortfall = ticket.target_total - total_added_;
  if (shortfall < 1.0) return std::nullopt;
  const double secs = shortfall / static_cast<double>(rate_);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}

void BandwidthLimiter::set_rate_limit(std::optional<std::uint64_t> rate) {
  const std::uint64_t r = rate.value_or(0);
  {
    std::lock_guard lock(mutex_);
    if (r == rate_) return;
    const auto now = clock_->steady_now();
    // Time already passed is credited at the old rate; time spent without a limit earns nothing.
    if (rate_ != 0) refill(now);
    last_refill_ = now;
    if (r == 0) {
      tokens_ = 0.0;
      ++generation_;
    }
    rate_ = r;
    rate_word_.store(r, std::memory_order_relaxed);
  }
  // Runs after the lock is released, so the waker can call back into the limiter without deadlock.
  if (waker_) waker_();
}

double BandwidthLimiter::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

double BandwidthLimiter::total_added() const {
  std::lock_guard lock(mutex_);
  return total_added_;
}

}  // namespace korvel
