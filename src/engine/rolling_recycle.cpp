/*
 * Moves each connection from a queue to the map of replacements under way, then to the map of
 * those being judged. next() takes an entry off the queue and records it nowhere, so replacing()
 * has to follow before next() is called again, or the wave's count misses it.
 */
#include "engine/rolling_recycle.h"

#include <algorithm>
#include <utility>

namespace korvel {

void RollingRecycle::start(std::vector<Replaceable> slow, bool none_delivering) {
  if (active()) return;
  queue_.assign(slow.begin(), slow.end());
  paid_ = none_delivering;
  wave_ = none_delivering ? kRecycleWave : 1;
}

std::optional<Replaceable> RollingRecycle::next() {
  if (queue_.empty() || replacing_.size() + judging_.size() >= wave_) return std::nullopt;
  const Replaceable r = queue_.front();
  queue_.pop_front();
  return r;
}

void RollingRecycle::replacing(std::uint32_t replacement, Replaceable replaced, std::uint64_t row_start) {
  replacing_[replacement] = Under{replaced, row_start};
}

std::optional<std::uint32_t> RollingRecycle::replaced_by(std::uint32_t id) const {
  const auto it = replacing_.find(id);
  if (it == replacing_.end()) return std::nullopt;
  return it->second.replaced.id;
}

void RollingRecycle::took_over(std::uint32_t replacement) {
  const auto it = replacing_.find(replacement);
  if (it == replacing_.end()) return;
  judging_[replacement] = it->second.replaced;
  replacing_.erase(it);
  // Until one has paid the wave stays at 1, since judged() makes the first step to 2.
  if (paid_) wave_ = std::min(wave_ + 1, kRecycleWave);
}

void RollingRecycle::judged(std::uint32_t replacement, bool paid) {
  if (judging_.erase(replacement) == 0) return;
  if (!paid) {
    // Only the queue is emptied: replacements under way or being judged stay, and keep active()
    // true until they leave.
    queue_.clear();
  } else if (!paid_) {
    paid_ = true;
    wave_ = std::min(wave_ + 1, kRecycleWave);
  }
}

void RollingRecycle::ended(std::uint32_t replacement, std::optional<std::uint64_t> row_now, bool elsewhere) {
  const auto it = replacing_.find(replacement);
  if (it == replacing_.end()) {
    judging_.erase(replacement);
    return;
  }
  // With row_start 100, a row_now of 100 is a refusal; 300 or none leaves the queue as it is.
  const bool refused = row_now && *row_now == it->second.row_start;
  Replaceable replaced = it->second.replaced;
  replacing_.erase(it);
  if (!refused) return;
  if (elsewhere && !replaced.again) {
    replaced.again = true;
    queue_.push_front(replaced);
    return;
  }
  queue_.clear();
}

void RollingRecycle::no_room() {
  if (replacing_.empty() && judging_.empty()) queue_.clear();
}

}  // namespace korvel
