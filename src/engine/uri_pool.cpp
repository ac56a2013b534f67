#include "engine/uri_pool.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "watchdog/pays.h"

namespace korvel {

UriPool::UriPool(std::vector<std::string> uris, std::shared_ptr<const Clock> clock)
    : uris_(std::move(uris)),
      clock_(std::move(clock)),
      failed_(uris_.size(), false),
      rejected_(uris_.size(), false),
      whole_answers_(uris_.size(), false),
      served_ranges_(uris_.size(), false),
      measures_(uris_.size()),
      faults_(uris_.size()) {}

std::string UriPool::next_uri() { return next_uri_besides({}); }

namespace {

// The wait after the `count`-th fault in a row: the first backoff after the
// first and the second (the first one's own connection asked again sooner),
// doubled per fault after that.
std::chrono::nanoseconds fault_backoff(std::uint32_t count) {
  const std::chrono::nanoseconds cap = kFaultBackoffCap;
  std::chrono::nanoseconds wait = kFaultBackoff;
  for (std::uint32_t i = 2; i < count && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

}  // namespace

std::optional<std::size_t> UriPool::find(std::string_view url) const {
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (uris_[i] == url) return i;
  }
  return std::nullopt;
}

// From the pick index on, the first URL of the best standing: neither failed
// nor in backoff nor slow nor `avoid`, then neither failed nor in backoff nor
// slow, then neither failed nor in backoff, then neither failed nor answering
// ranges whole, then not failed, then not rejected. A URL whose fault stands,
// picked past its backoff, is tried: the next pick of it waits another backoff.
std::string UriPool::next_uri_besides(std::string_view avoid) {
  std::lock_guard lock(mutex_);
  const std::size_t n = uris_.size();
  if (n == 0) return {};
  const std::size_t pick = static_cast<std::size_t>(next_++ % n);
  const SteadyTime now = n > 1 ? clock_->steady_now() : SteadyTime{};
  const auto standing = [&](std::size_t at) {
    if (rejected_[at]) return 6;
    if (failed_[at]) return 5;
    if (whole_answers_[at]) return 4;
    if (faults_[at].in_backoff(now)) return 3;
    if (slow(at, now)) return 2;
    return uris_[at] == avoid ? 1 : 0;
  };
  std::size_t chosen = pick;
  int best = 7;
  for (std::size_t i = 0; i < n && best > 0; ++i) {
    const std::size_t at = (pick + i) % n;
    if (const int s = standing(at); s < best) {
      best = s;
      chosen = at;
    }
  }
  if (Fault& f = faults_[chosen]; best < 3 && f.standing) f.until = now + fault_backoff(f.count);
  return uris_[chosen];
}

std::optional<SteadyTime> UriPool::note_fault(std::string_view url, SteadyTime sent, bool answered,
                                              SteadyTime now, std::optional<std::chrono::nanoseconds> asked) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  if (!at) return std::nullopt;
  Fault& f = faults_[*at];
  if (sent < f.last) return std::nullopt;  // on its way before the last fault: part of it
  ++f.count;
  f.last = now;
  f.until = now + std::max(fault_backoff(f.count), asked.value_or(std::chrono::nanoseconds{0}));
  f.standing = true;
  const bool mirror = *at != 0;
  if ((f.count >= 2 && !answered) || (mirror && f.count >= kFaultsGivenUp)) failed_[*at] = true;
  if (failed_[*at]) return std::nullopt;
  // A first fault may be one lost connection: its try goes out soon, on a
  // new one, while the other picks wait the backoff.
  const SteadyTime again = f.count == 1 && !asked ? now + kFirstFaultRetry : f.until;
  if (again - now > kFaultRowKept) return std::nullopt;
  return again;
}

void UriPool::note_worthwhile(std::string_view url, SteadyTime sent) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  if (at && sent >= faults_[*at].last) faults_[*at].standing = false;
}

std::optional<double> UriPool::speed(std::string_view url, SteadyTime now) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  return at ? rate(*at, now) : std::nullopt;
}

bool UriPool::faulted(std::string_view url) const {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  return at && faults_[*at].standing;
}

void UriPool::note_answered(std::string_view url) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  if (!at) return;
  faults_[*at].count = 0;
  faults_[*at].standing = false;
}

void UriPool::Measure::roll(SteadyTime now) {
  constexpr auto kHalf = std::chrono::duration_cast<std::chrono::nanoseconds>(kUriSpeedWindow) / 2;
  if (now - half < kHalf) return;
  before = now - half < 2 * kHalf ? current : Sum{};
  current = Sum{};
  half = now;
}

void UriPool::note_delivered(std::string_view url, std::uint64_t bytes, std::chrono::nanoseconds span,
                             SteadyTime now) {
  if (uris_.size() < 2) return;  // nothing to choose between: the body path takes no lock
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (uris_[i] == url) {
      Measure& m = measures_[i];
      m.roll(now);
      m.current.bytes += bytes;
      m.current.span += span;
      return;
    }
  }
}

std::optional<double> UriPool::rate(std::size_t at, SteadyTime now) {
  Measure& m = measures_[at];
  m.roll(now);
  const Sum window{m.current.bytes + m.before.bytes, m.current.span + m.before.span};
  if (window.counts()) {
    const double seconds = std::chrono::duration<double>(window.span).count();
    m.last_rate = seconds > 0.0 ? static_cast<double>(window.bytes) / seconds
                                : std::numeric_limits<double>::max();
  }
  return m.last_rate;
}

bool UriPool::slow(std::size_t at, SteadyTime now) {
  const std::optional<double> own = rate(at, now);
  if (!own) return false;
  double best = 0.0;
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (!failed_[i]) best = std::max(best, rate(i, now).value_or(0.0));
  }
  return slow_beside(*own, best);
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

void UriPool::reject(std::string_view url, std::string reason, std::uint64_t expected,
                     std::uint64_t stated) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 1; i < uris_.size(); ++i) {
    if (uris_[i] != url) continue;
    failed_[i] = true;
    if (!rejected_[i]) unreported_.push_back({uris_[i], std::move(reason), expected, stated});
    rejected_[i] = true;
    return;
  }
}

std::vector<RejectedUri> UriPool::take_rejected() {
  std::lock_guard lock(mutex_);
  return std::exchange(unreported_, {});
}

void UriPool::served_range(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (const std::optional<std::size_t> at = find(url)) {
    served_ranges_[*at] = true;
    whole_answers_[*at] = false;
  }
}

bool UriPool::note_whole_answer_to_range(std::string_view url) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> found = find(url);
  if (!found) return false;
  const std::size_t i = *found;
  bool elsewhere = false;
  for (std::size_t j = 0; j < uris_.size(); ++j) {
    elsewhere = elsewhere || (j != i && !failed_[j] && !whole_answers_[j]);
  }
  if (served_ranges_[i] || !elsewhere) return false;
  whole_answers_[i] = true;
  if (i == 0) return true;
  failed_[i] = true;
  if (rejected_[i]) {
    for (DroppedUri& d : unreported_drops_) d.answers += d.url == url ? 1 : 0;
  } else {
    rejected_[i] = true;
    unreported_drops_.push_back({uris_[i], std::string(kMirrorIgnoresRangesText), 1});
  }
  return true;
}

std::vector<DroppedUri> UriPool::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(unreported_drops_, {});
}

bool UriPool::all_uris_failed() const {
  std::lock_guard lock(mutex_);
  return std::all_of(failed_.begin(), failed_.end(), [](bool f) { return f; });
}

bool UriPool::given_up(std::string_view url) const {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  return !at || failed_[*at];
}

bool UriPool::other_usable(std::string_view url) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (!failed_[i] && uris_[i] != url) return true;
  }
  return false;
}

Result<std::shared_ptr<UriPool>> new_uri_pool(std::vector<std::string> uris,
                                              std::shared_ptr<const Clock> clock) {
  if (uris.empty()) return Outcome::failure("no URI available");
  return std::make_shared<UriPool>(std::move(uris), std::move(clock));
}

}  // namespace korvel
