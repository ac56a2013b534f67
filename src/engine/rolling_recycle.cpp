#include "engine/rolling_recycle.h"

#include <algorithm>
#include <utility>

namespace korvel {

void RollingRecycle::start(std::vector<std::uint32_t> slow) {
  if (active()) return;
  queue_.assign(slow.begin(), slow.end());
  wave_ = 1;
}

std::optional<std::uint32_t> RollingRecycle::next() {
  if (queue_.empty() || replacing_.size() >= wave_) return std::nullopt;
  const std::uint32_t id = queue_.front();
  queue_.pop_front();
  return id;
}

void RollingRecycle::replacing(std::uint32_t replacement, std::uint32_t replaced) {
  replacing_[replacement] = replaced;
}

std::optional<std::uint32_t> RollingRecycle::replaced_by(std::uint32_t id) const {
  const auto it = replacing_.find(id);
  if (it == replacing_.end()) return std::nullopt;
  return it->second;
}

void RollingRecycle::took_over(std::uint32_t replacement) {
  if (replacing_.erase(replacement) != 0) wave_ = std::min(wave_ + 1, kRecycleWave);
}

void RollingRecycle::ended(std::uint32_t replacement, bool refused) {
  replacing_.erase(replacement);
  if (refused) queue_.clear();
}

void RollingRecycle::no_room() {
  if (replacing_.empty()) queue_.clear();
}

}  // namespace korvel
