#include "engine/uri_pool.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/engine_client.h"
#include "watchdog/pays.h"

namespace korvel {

UriPool::UriPool(std::vector<std::string> uris, std::shared_ptr<const Clock> clock, std::size_t typed)
    : uris_(std::move(uris)), clock_(std::move(clock)), typed_(typed), urls_(uris_.size()) {}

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

// A request of unknown size is judged as one of this many bytes.
constexpr std::uint64_t kUnknownRequestBytes = 1 << 20;

}  // namespace

std::optional<std::size_t> UriPool::find(std::string_view url) const {
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (uris_[i] == url) return i;
  }
  return std::nullopt;
}

// From the pick index on, the URLs of the best standing; among them the one
// where the request ends soonest, those within kAlikeFactor of it taking
// turns (every one of them while one is not measured).
std::string UriPool::next_uri(std::uint64_t bytes, std::string_view avoid, bool from_first_byte) {
  std::lock_guard lock(mutex_);
  const std::size_t n = uris_.size();
  if (n == 0) return {};
  const std::size_t pick = static_cast<std::size_t>(next_++ % n);
  if (n == 1) return uris_[0];
  const SteadyTime now = clock_->steady_now();
  if (from_first_byte) {
    if (const std::optional<std::size_t> leading = leading_stream(now)) return uris_[*leading];
  }
  const auto standing = [&](std::size_t at) {
    const Url& u = urls_[at];
    if (u.rejected) return 6;
    if (u.failed) return 5;
    if (u.whole_only) return 4;
    if (u.fault.in_backoff(now)) return 3;
    if (slow(at, now) || !has_room(at, now)) return 2;
    return uris_[at] == avoid ? 1 : 0;
  };
  std::vector<int> standings(n);
  int best = 7;
  for (std::size_t at = 0; at < n; ++at) best = std::min(best, standings[at] = standing(at));
  std::vector<std::optional<double>> ends(n);
  std::optional<double> soonest;
  bool all_measured = true;
  for (std::size_t at = 0; at < n && best < 3; ++at) {
    if (standings[at] != best) continue;
    ends[at] = ends_in(at, bytes == 0 ? kUnknownRequestBytes : bytes, now);
    all_measured = all_measured && ends[at].has_value();
    if (ends[at] && (!soonest || *ends[at] < *soonest)) soonest = ends[at];
  }
  std::size_t chosen = pick;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (pick + i) % n;
    if (standings[at] != best) continue;
    if (best < 3 && all_measured && soonest && !(*ends[at] <= kAlikeFactor * *soonest)) continue;
    chosen = at;
    break;
  }
  Url& u = urls_[chosen];
  if (best < 3 && u.fault.standing) u.fault.until = now + fault_backoff(u.fault.count);
  if (best < 2 && u.ration.cap && u.at_work >= *u.ration.cap) {
    // The time for one more connection has come.
    ++*u.ration.cap;
    u.ration.changed = now;
    u.ration.trying_one_more = true;
  }
  return uris_[chosen];
}

// A URL that serves the whole file only can serve nothing but a request from
// the file's first byte: it takes one, while no answer of it streams and it
// is neither resting nor measured slow.
std::optional<std::size_t> UriPool::leading_stream(SteadyTime now) {
  for (std::size_t at = 0; at < urls_.size(); ++at) {
    const Url& u = urls_[at];
    if (!u.whole_only || u.failed || u.at_work > 0 || u.fault.in_backoff(now) || slow(at, now)) continue;
    if (ranges_served_besides(at)) return at;
  }
  return std::nullopt;
}

bool UriPool::ranges_served_besides(std::size_t at) const {
  for (std::size_t j = 0; j < urls_.size(); ++j) {
    if (j != at && !urls_[j].failed && !urls_[j].whole_only) return true;
  }
  return false;
}

bool UriPool::ranges_served_besides(std::string_view url) const {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  return at && ranges_served_besides(*at);
}

bool UriPool::room_without_raise(std::size_t at) const {
  const Url& u = urls_[at];
  return !u.ration.cap || u.at_work < *u.ration.cap;
}

bool UriPool::has_room(std::size_t at, SteadyTime now) {
  const Url& u = urls_[at];
  return room_without_raise(at) || now - u.ration.changed >= u.ration.one_more_after;
}

std::optional<double> UriPool::ends_in(std::size_t at, std::uint64_t bytes, SteadyTime now) {
  const std::optional<double> r = rate(at, now);
  if (!r || !(*r > 0.0)) return std::nullopt;
  const double first = std::chrono::duration<double>(urls_[at].first_byte.value_or(std::chrono::nanoseconds{0})).count();
  return first + static_cast<double>(bytes) / *r;
}

void UriPool::request_started(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (const std::optional<std::size_t> at = find(url)) ++urls_[*at].at_work;
}

void UriPool::request_ended(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (const std::optional<std::size_t> at = find(url); at && urls_[*at].at_work > 0) --urls_[*at].at_work;
}

void UriPool::note_head(std::string_view url, std::chrono::nanoseconds waited) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  if (!at) return;
  // Smoothed: one head late behind a queue does not send every row elsewhere.
  std::optional<std::chrono::nanoseconds>& first = urls_[*at].first_byte;
  first = first ? (3 * *first + waited) / 4 : waited;
}

std::optional<SteadyTime> UriPool::note_fault(std::string_view url, SteadyTime sent, bool answered,
                                              SteadyTime now, std::optional<std::chrono::nanoseconds> asked,
                                              bool brought) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  if (!at) return std::nullopt;
  Url& u = urls_[*at];
  Fault& f = u.fault;
  if (sent < f.last) return std::nullopt;  // on its way before the last fault: part of it
  const bool first = f.count == 0;
  // An answer that brought bytes shows a URL that answers: its rests do not grow.
  if (first || !brought) ++f.count;
  f.last = now;
  // A URL that gave no head at all may be down: its rest grows a step sooner.
  const std::uint32_t step = f.count + (answered || first ? 0 : 1);
  f.until = now + std::max(fault_backoff(step), asked.value_or(std::chrono::nanoseconds{0}));
  f.standing = true;
  // The first URL defines the file, the typed one is the user's: each rests,
  // and is asked again at its backoff for as long as the transfer runs.
  if (*at != 0 && *at != typed_ && f.count >= kFaultsGivenUp) u.failed = true;
  if (u.failed) return std::nullopt;
  // A first fault may be one lost connection: its try goes out soon, on a
  // new one, while the other picks wait the backoff.
  const SteadyTime again = first && !asked ? now + kFirstFaultRetry : f.until;
  if (again - now > kFaultRowKept) return std::nullopt;
  return again;
}

void UriPool::note_worthwhile(std::string_view url, SteadyTime sent) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  if (at && sent >= urls_[*at].fault.last) urls_[*at].fault.standing = false;
}

bool UriPool::ration(std::string_view url, std::uint32_t served, SteadyTime now,
                     std::optional<std::chrono::nanoseconds> asked) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> found = find(url);
  if (!found) return false;
  Ration& r = urls_[*found].ration;
  if (r.cap && r.trying_one_more) {
    r.one_more_after = std::min<std::chrono::nanoseconds>(2 * r.one_more_after, kUrlOneMoreAfterCap);
  } else {
    r.one_more_after = std::max<std::chrono::nanoseconds>(asked.value_or(kUrlOneMoreAfter), kUrlOneMoreAtLeast);
  }
  r.trying_one_more = false;
  const std::uint32_t cap = std::max<std::uint32_t>(served, 1);
  if (!r.cap || cap < *r.cap) r.cap = cap;
  r.changed = now;
  // A URL on the same server shares its limit.
  for (std::size_t i = 0; i < urls_.size(); ++i) {
    const Url& u = urls_[i];
    if (same_origin(uris_[i], url) || u.failed || u.whole_only || u.fault.in_backoff(now)) continue;
    if (room_without_raise(i)) return true;
  }
  return false;
}

bool UriPool::turned_away(std::string_view url, SteadyTime now, std::uint32_t served) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  if (!at) return true;
  Ration& r = urls_[*at].ration;
  const std::optional<SteadyTime> before = std::exchange(r.turned_away, now);
  r.turned_away_count = before && now - *before < kTurnedAwayRepeat ? r.turned_away_count + 1 : 1;
  return r.turned_away_count >= 2 && r.turned_away_count > served;
}

std::optional<double> UriPool::speed(std::string_view url, SteadyTime now) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  return at ? rate(*at, now) : std::nullopt;
}

double UriPool::ranged_speed_besides(std::string_view url, SteadyTime now) {
  std::lock_guard lock(mutex_);
  double sum = 0.0;
  for (std::size_t i = 0; i < urls_.size(); ++i) {
    const Url& u = urls_[i];
    if (uris_[i] == url || u.failed || u.whole_only) continue;
    sum += rate(i, now).value_or(0.0) * u.at_work;
  }
  return sum;
}

std::optional<UriPool::Better> UriPool::better_than(std::string_view url, SteadyTime now) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> from = find(url);
  if (!from) return std::nullopt;
  const std::optional<double> own = rate(*from, now);
  for (std::size_t i = 0; i < urls_.size(); ++i) {
    const Url& u = urls_[i];
    if (i == *from || u.failed || u.whole_only || u.fault.in_backoff(now) || !room_without_raise(i)) continue;
    // A URL back from its rest is tried by one request: its speed before
    // the fault moves no other row to it until an answer of it comes.
    if (u.fault.standing) {
      if (u.at_work == 0) return Better{uris_[i], true};
      continue;
    }
    const std::optional<double> other = rate_at_least(i, now);
    if (own && other && slow_beside(*own, *other)) return Better{uris_[i], false};
  }
  return std::nullopt;
}

bool UriPool::faulted(std::string_view url) const {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  return at && urls_[*at].fault.standing;
}

void UriPool::note_answered(std::string_view url) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  if (!at) return;
  urls_[*at].fault.count = 0;
  urls_[*at].fault.standing = false;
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
  if (const std::optional<std::size_t> at = find(url)) {
    Measure& m = urls_[*at].measure;
    m.roll(now);
    m.current.bytes += bytes;
    m.current.span += span;
  }
}

std::optional<double> UriPool::rate(std::size_t at, SteadyTime now) {
  Measure& m = urls_[at].measure;
  m.roll(now);
  const Sum window{m.current.bytes + m.before.bytes, m.current.span + m.before.span};
  if (window.counts()) {
    const double seconds = std::chrono::duration<double>(window.span).count();
    m.last_rate = seconds > 0.0 ? static_cast<double>(window.bytes) / seconds
                                : std::numeric_limits<double>::max();
  }
  return m.last_rate;
}

// A URL's first answers may bring a burst in a few milliseconds, too short
// a span for a rate; what they brought over the least span that counts is a
// rate the URL reaches at least. By it a URL back from its rest at full
// speed is judged as soon as its first bytes come (the connections of a
// crawling mirror move to it a quarter second sooner), and one that crawls
// is no faster.
std::optional<double> UriPool::rate_at_least(std::size_t at, SteadyTime now) {
  if (const std::optional<double> measured = rate(at, now)) return measured;
  const Measure& m = urls_[at].measure;
  const std::uint64_t bytes = m.current.bytes + m.before.bytes;
  const std::chrono::nanoseconds span =
      std::max<std::chrono::nanoseconds>(m.current.span + m.before.span, kUriMeasuredAfter);
  if (bytes == 0) return std::nullopt;
  return static_cast<double>(bytes) / std::chrono::duration<double>(span).count();
}

bool UriPool::slow(std::size_t at, SteadyTime now) {
  if (!rate(at, now) && urls_[at].at_work == 0) return false;
  double best = 0.0;
  for (std::size_t i = 0; i < urls_.size(); ++i) {
    const Url& u = urls_[i];
    if (i == at || u.failed || u.whole_only || u.fault.in_backoff(now) || !has_room(i, now)) continue;
    best = std::max(best, rate_at_least(i, now).value_or(0.0));
  }
  // Answers under way that have not yet brought a measure, beside a URL
  // measured: the URL waits for its measure before it takes more, unless
  // what it brought already shows it is not slow.
  const std::optional<double> own = rate_at_least(at, now);
  if (!own) return best > 0.0;
  return slow_beside(*own, best);
}

void UriPool::mark_uri_failed(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (const std::optional<std::size_t> at = find(url)) urls_[*at].failed = true;
}

void UriPool::reject(std::string_view url, std::string reason, std::uint64_t expected,
                     std::uint64_t stated) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 1; i < uris_.size(); ++i) {
    if (uris_[i] != url) continue;
    Url& u = urls_[i];
    u.failed = true;
    if (!u.rejected) unreported_.push_back({uris_[i], std::move(reason), expected, stated});
    u.rejected = true;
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
    urls_[*at].served_ranges = true;
    urls_[*at].whole_only = false;
  }
}

bool UriPool::note_whole_answer_to_range(std::string_view url) {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> found = find(url);
  if (!found) return false;
  const std::size_t i = *found;
  Url& u = urls_[i];
  // A mirror that never served a range serves nothing the typed URL does not
  // while that one is usable: beside a typed URL that answers whole as well,
  // the plain stream is the typed URL's.
  const bool of_no_use = i != 0 && !u.served_ranges && !urls_[0].failed;
  if (!of_no_use && !ranges_served_besides(i)) return false;
  u.whole_only = true;
  if (i == 0 || u.served_ranges) return true;
  u.failed = true;
  if (u.rejected) {
    for (DroppedUri& d : unreported_drops_) d.answers += d.url == url ? 1 : 0;
  } else {
    u.rejected = true;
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
  return std::all_of(urls_.begin(), urls_.end(), [](const Url& u) { return u.failed; });
}

bool UriPool::given_up(std::string_view url) const {
  std::lock_guard lock(mutex_);
  const std::optional<std::size_t> at = find(url);
  return !at || urls_[*at].failed;
}

bool UriPool::other_usable(std::string_view url) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (!urls_[i].failed && uris_[i] != url) return true;
  }
  return false;
}

Result<std::shared_ptr<UriPool>> new_uri_pool(std::vector<std::string> uris,
                                              std::shared_ptr<const Clock> clock, std::size_t typed) {
  if (uris.empty()) return Outcome::failure("no URI available");
  return std::make_shared<UriPool>(std::move(uris), std::move(clock), typed);
}

}  // namespace korvel
