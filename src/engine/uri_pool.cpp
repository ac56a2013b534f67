#include "engine/uri_pool.h"

#include <algorithm>
#include <limits>

namespace korvel {

UriPool::UriPool(std::vector<std::string> uris)
    : uris_(std::move(uris)), failed_(uris_.size(), false), measures_(uris_.size()) {}

std::string UriPool::next_uri() { return next_uri_besides({}); }

// From the pick index on, the first URL of the best standing: neither failed
// nor slow nor `avoid`, then neither failed nor slow, then not failed.
std::string UriPool::next_uri_besides(std::string_view avoid) {
  std::lock_guard lock(mutex_);
  const std::size_t n = uris_.size();
  const std::size_t pick = static_cast<std::size_t>(next_++ % n);
  const auto standing = [&](std::size_t at) {
    if (failed_[at]) return 3;
    if (slow(at)) return 2;
    return uris_[at] == avoid ? 1 : 0;
  };
  std::size_t chosen = pick;
  int best = 3;
  for (std::size_t i = 0; i < n && best > 0; ++i) {
    const std::size_t at = (pick + i) % n;
    if (const int s = standing(at); s < best) {
      best = s;
      chosen = at;
    }
  }
  return uris_[chosen];
}

void UriPool::note_delivered(std::string_view url, std::uint64_t bytes, std::chrono::nanoseconds span) {
  if (uris_.size() < 2) return;  // nothing to choose between: the body path takes no lock
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (uris_[i] == url) {
      measures_[i].bytes += bytes;
      measures_[i].span += span;
      return;
    }
  }
}

double UriPool::rate(std::size_t at) const {
  const Measure& m = measures_[at];
  if (!m.counts()) return 0.0;
  const double seconds = std::chrono::duration<double>(m.span).count();
  return seconds > 0.0 ? static_cast<double>(m.bytes) / seconds : std::numeric_limits<double>::max();
}

bool UriPool::slow(std::size_t at) const {
  if (!measures_[at].counts()) return false;
  double best = 0.0;
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (!failed_[i]) best = std::max(best, rate(i));
  }
  return rate(at) * kSlowConnectionFactor < best;
}

void UriPool::mark_uri_failed(std::string_view url) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (uris_[i] == url) {
      failed_[i] = true;
      return;
    }
  }
}

bool UriPool::all_uris_failed() const {
  std::lock_guard lock(mutex_);
  return std::all_of(failed_.begin(), failed_.end(), [](bool f) { return f; });
}

bool UriPool::other_usable(std::string_view url) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (!failed_[i] && uris_[i] != url) return true;
  }
  return false;
}

Result<std::shared_ptr<UriPool>> new_uri_pool(std::vector<std::string> uris) {
  if (uris.empty()) return Outcome::failure("no URI available");
  return std::make_shared<UriPool>(std::move(uris));
}

}  // namespace korvel
