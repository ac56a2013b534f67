/*
 * Implements the operations on the record that one transfer's tasks share. Committed bytes feed
 * two kinds of bookkeeping: note_commit moves the stall clock, and note_delivered credits the
 * worker and its URL. Coordinator ticks store the running count, from which the link rates are
 * computed. The worker queries compare the activity records with the retry pacing to decide
 * whether a row may change hands, and a handover or an accepted command wakes the coordinator.
 * StateFileGuard's part decides what a failed state write does to the file on disk.
 */
#include "engine/shared_transfer.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/clock.h"

namespace korvel {

std::string stall_message(std::chrono::nanoseconds limit, std::uint64_t committed) {
  const double secs = std::chrono::duration<double>(limit).count();
  if (committed != 0) return fmt::format("transfer stalled: only {} committed bytes in {}s", committed, secs);
  return fmt::format("transfer stalled: no committed bytes for {}s", secs);
}

// Whole seconds only: a 30 s limit gives 8 * 30 = 240 bytes, while a limit under one second
// truncates to 0 and the floor becomes 1. A negative limit is raised to 0 before the cast to
// unsigned, where it would otherwise wrap to a huge floor.
std::uint64_t stall_floor_bytes(std::chrono::nanoseconds stall_limit) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count();
  return std::max<std::uint64_t>(1, kStallFloorBytesPerSecond * static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0)));
}

void note_commit(SharedTransfer& t, std::uint64_t added, SteadyTime now) {
  t.bytes_since_progress += added;
  // Below the floor the sum is kept and the clock stays put, so small commits add up: with a floor
  // of 240, 239 bytes change nothing and one more restarts the clock. Since the floor is at least
  // 1, a commit of 0 bytes cannot restart it.
  if (t.bytes_since_progress < stall_floor_bytes(t.limits.stall_limit)) return;
  t.bytes_since_progress = 0;
  t.last_progress = now;
}

bool CommandChannel::try_send(TransferCommand command) {
  if (closed_ || queue_.size() >= kCommandCapacity) return false;
  queue_.push_back(command);
  wake_->notify();
  return true;
}

std::optional<TransferCommand> CommandChannel::try_receive() {
  if (queue_.empty()) return std::nullopt;
  TransferCommand c = queue_.front();
  queue_.pop_front();
  return c;
}

void CommandChannel::close() {
  closed_ = true;
  // Commands still queued are dropped, so try_receive gives nothing after a close.
  queue_.clear();
}

SharedTransfer::SharedTransfer(Executor ex, std::uint64_t rate_limit)
    : executor(ex),
      pause_flag(ex),
      stop_flag(ex),
      limiter(rate_limit),
      limiter_changed(ex),
      coordinator_wake(std::make_shared<Wakeup>(ex)) {
  const SteadyTime now = real_clock()->steady_now();
  speed_sample.at = now;
  last_checkpoint = now;
  last_progress = now;
  // The waker captures `this`, so the record must stay at one address; its deleted copy operations
  // see to that.
  limiter.set_waker([this] { limiter_changed.notify_all(); });
}

void set_transfer_status(SharedTransfer& t, TransferStatus status) { t.status = status; }

TransferStatus transfer_status(const SharedTransfer& t) { return t.status; }

void record_failure(SharedTransfer& t, std::string text) { t.failure = std::move(text); }

std::optional<std::string> recorded_failure(const SharedTransfer& t) { return t.failure; }

std::uint64_t committed_bytes(const SharedTransfer& t) { return committed_in(t.segments); }

std::optional<Hash> saved_checksum(const SharedTransfer& t) {
  if (!t.resume_state) return std::nullopt;
  return t.resume_state->checksum;
}

void signal_stop(SharedTransfer& t) { t.stop_flag.set(true); }

Outcome cancelled_error() { return Outcome::interrupted("download cancelled"); }

// Must be called with `mutex_` held, since it reads and writes `saved_generation_`.
// `failure_mutex_` is taken inside it and only briefly, so take_unreported_failure does not wait
// for the file removal below.
void StateFileGuard::settle(std::uint32_t generation, const std::filesystem::path& state_path,
                            const Status& written) {
  if (written) {
    saved_generation_ = generation;
    return;
  }
  {
    std::lock_guard lock(failure_mutex_);
    if (!failure_) failure_ = written.error().text();
  }
  if (generation > saved_generation_) {
    std::error_code ec;
    // remove returns false without an error when there was no file, which counts as done too. If
    // removal fails, `saved_generation_` stays behind, so the next failed write of this generation
    // tries again. Example: saved 0, a failed write of generation 1 removes the file and sets 1; a
    // second failure of generation 1 then leaves the disk alone.
    if (std::filesystem::remove(state_path, ec) || !ec) saved_generation_ = generation;
  }
}

void StateFileGuard::note_failed_write(std::uint32_t generation, const std::filesystem::path& state_path,
                                       const Outcome& error) {
  std::lock_guard lock(mutex_);
  if (finalized_ || generation < written_generation_) return;
  settle(generation, state_path, Status(error));
}

std::optional<std::string> StateFileGuard::take_unreported_failure() {
  std::lock_guard lock(failure_mutex_);
  if (!failure_ || failure_taken_) return std::nullopt;
  // The text stays in `failure_` after it is taken, which keeps settle from storing a later
  // failure in its place.
  failure_taken_ = true;
  return failure_;
}

Status start_over_as_one_stream(SharedTransfer& t, std::uint32_t worker_id, NewVersion version,
                                SteadyTime now) {
  const std::uint64_t size = t.segments.stream.from_start() ? kUnknownTotal : version.size.value_or(0);
  // The length is set before anything else changes, so on an error the table, counters and resume
  // state still describe the old version.
  if (Status s = t.part_file.set_length(t.segments.stream.from_start() ? 0 : size); !s) return s;
  restart_as_one_stream(t.segments, worker_id, size, now);
  if (t.segments.stream.from_start()) t.expected_size = version.size;
  t.downloaded = 0;
  // The sample must go back to 0 together with `downloaded`: progress_snapshot measures no speed
  // while the count is below the sample's bytes.
  t.speed_sample = SpeedSample{0, 0, now};
  t.pacing.refill();
  t.last_progress = now;
  t.bytes_since_progress = 0;
  if (t.resume_state) {
    ResumeState& r = *t.resume_state;
    r.validators = std::move(version.validators);
    r.version_texts = std::move(version.texts);
    r.final_url = std::move(version.url);
    if (!t.segments.stream.from_start()) {
      r.size = size;
      r.segments = saved_segments(t.segments);
    }
    // Assigned even when both sources are empty, which clears the old version's digest.
    r.checksum = t.user_checksum ? t.user_checksum : std::move(version.digest);
  }
  return {};
}

WorkerActivity& worker_activity(SharedTransfer& t, std::uint32_t id) {
  // Growing may move the records, so a reference from an earlier call must not be kept across a
  // call with a higher id. Ids need not arrive in order: id 3 on an empty vector makes records 0
  // to 3.
  if (id >= t.activity.size()) t.activity.resize(id + 1);
  return t.activity[id];
}

void note_delivered(SharedTransfer& t, std::uint32_t id, std::uint64_t bytes, SteadyTime now) {
  WorkerActivity& a = worker_activity(t, id);
  // The time since `a.moved` is taken before the record takes in this delivery.
  t.uri_pool->note_delivered(a.uri, bytes, now - a.moved, now);
  a.delivered(bytes, now);
}

void note_connection_kept(SharedTransfer& t, std::string_view url, const HttpHead& head) {
  bool closes = false;
  if (const std::string* value = find_header(head.headers, "connection")) {
    std::string_view rest = *value;
    while (!rest.empty() && !closes) {
      // The header is a comma-separated list: "keep-alive, Close" is cut into "keep-alive" and "
      // Close", and the second matches after trimming, whatever its case. Without a comma, substr
      // takes the whole rest and the loop ends.
      const std::size_t comma = rest.find(',');
      closes = iequals_ascii(trim_ascii(rest.substr(0, comma)), "close");
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  auto& servers = t.closing_servers;
  const auto known = std::find_if(servers.begin(), servers.end(),
                                  [&](const std::string& s) { return same_origin(s, url); });
  // The list holds one URL per origin, and the latest head decides: a closing answer adds the
  // origin if absent, a kept connection removes it.
  if (closes && known == servers.end()) servers.emplace_back(url);
  if (!closes && known != servers.end()) servers.erase(known);
}

bool server_closes_connections(const SharedTransfer& t, std::string_view url) {
  return std::any_of(t.closing_servers.begin(), t.closing_servers.end(),
                     [&](const std::string& s) { return same_origin(s, url); });
}

void note_link_tick(SharedTransfer& t, SteadyTime now) {
  const bool back = !t.link_ticks.empty() && t.downloaded < t.link_ticks.back().second;
  // The current tick is added after the clearing, so it starts the new series; while paused, just
  // the newest tick remains.
  if (back || t.status == TransferStatus::Paused) t.link_ticks.clear();
  t.link_ticks.emplace_back(now, t.downloaded);
  while (t.link_ticks.size() > kLinkTicks) t.link_ticks.pop_front();
}

namespace {
// The transfer's rate from its link tick `from` to tick `to`.
double tick_rate(const SharedTransfer& t, std::size_t from, std::size_t to) {
  const auto& ticks = t.link_ticks;
  const double secs = std::chrono::duration<double>(ticks[to].first - ticks[from].first).count();
  // The unsigned difference cannot wrap, because note_link_tick clears the series whenever the
  // count falls. Two ticks at the same instant give 0 instead of a division by zero.
  return secs > 0.0 ? static_cast<double>(ticks[to].second - ticks[from].second) / secs : 0.0;
}
}  // namespace

std::optional<double> link_total_lately(const SharedTransfer& t) {
  const std::size_t n = t.link_ticks.size();
  if (n < 3) return std::nullopt;
  // Three ticks bound two intervals: with 5 kept, the rate runs from tick 2 to tick 4.
  return tick_rate(t, n - 3, n - 1);
}

std::vector<double> link_tick_rates(const SharedTransfer& t) {
  std::vector<double> rates;
  for (std::size_t i = 1; i < t.link_ticks.size(); ++i) rates.push_back(tick_rate(t, i - 1, i));
  return rates;
}

std::optional<std::uint64_t> hand_over_row(SharedTransfer& t, std::uint32_t from, std::uint32_t to,
                                           std::uint64_t position) {
  const std::optional<std::uint64_t> at = hand_over_segment(t.segments, from, to, position);
  if (!at) return std::nullopt;
  t.handovers.emplace_back(from, to);
  t.coordinator_wake->notify();
  return at;
}

bool others_at_work(const SharedTransfer& t, std::uint32_t id) {
  for (std::uint32_t i = 0; i < t.activity.size(); ++i) {
    if (i != id && t.activity[i].stage != WorkerActivity::Stage::Between) return true;
  }
  return false;
}

bool others_delivering(const SharedTransfer& t, std::uint32_t id, SteadyTime now) {
  for (std::uint32_t i = 0; i < t.activity.size(); ++i) {
    if (i != id && t.activity[i].stage != WorkerActivity::Stage::Between &&
        t.pacing.delivered_lately(i, now)) {
      return true;
    }
  }
  return false;
}

bool overtaken(const SharedTransfer& t, std::uint32_t id) {
  if (id >= t.activity.size() || t.activity[id].stage != WorkerActivity::Stage::AwaitingHead) return false;
  const SteadyTime asked = t.activity[id].asked;
  for (std::uint32_t i = 0; i < t.activity.size(); ++i) {
    const WorkerActivity& a = t.activity[i];
    // `began` no earlier than the same record's `asked` shows that the head belongs to that
    // worker's current request and not to a previous one. Example: this worker asked at 10 and
    // another at 12; `began` 13 means overtaken, `began` 9 does not.
    if (i != id && a.asked > asked && a.began >= a.asked) return true;
  }
  return false;
}

bool release_unanswered_row(SharedTransfer& t, std::uint32_t taker, std::chrono::nanoseconds waited,
                            SteadyTime now) {
  for (const Segment& row : t.segments.rows) {
    const std::uint32_t holder = row.worker_id;
    if (!row.held || holder == taker || holder >= t.activity.size()) continue;
    const WorkerActivity& a = t.activity[holder];
    // All conditions must hold together; nothing committed and nothing being received means that
    // the taker repeats no work.
    const bool unanswered = a.stage == WorkerActivity::Stage::AwaitingHead && now - a.asked >= waited &&
                            row.committed == row.start && !row.receiving && overtaken(t, holder) &&
                            !server_closes_connections(t, a.uri);
    const RetrySlot slot = t.pacing.slot(holder);
    // A holder in a busy wait may lose its row even with bytes committed, but only while the wait
    // still has time to run.
    const bool waiting = a.stage == WorkerActivity::Stage::Between && slot.busy_wait && slot.not_before > now;
    if (unanswered || waiting) {
      release_segment(t.segments, holder);
      // One row at most is released per call, and the walk ends once the table has changed.
      return true;
    }
  }
  return false;
}

namespace {
std::uint64_t saturating_u64(double v) {
  // Written as a negation so that NaN also gives 0.
  if (!(v > 0.0)) return 0;
  // As a double this literal rounds to 2^64, the first value that does not fit; converting it or
  // more would be undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}
}  // namespace

ProgressSnapshot progress_snapshot(SharedTransfer& t, SteadyTime now) {
  ProgressSnapshot s;
  const std::uint64_t downloaded = t.downloaded;
  if (t.segments.stream.from_start()) {
    // With no size to go by, the total is what has arrived so far, and it counts as known once the
    // transfer has finished.
    s.total_bytes = downloaded;
    s.total_known = t.finished;
  } else {
    s.total_bytes = t.segments.total_size;
    s.total_known = t.segments.total_size != 0;
  }
  s.downloaded_bytes = downloaded;
  SpeedSample& sample = t.speed_sample;
  const double secs = std::chrono::duration<double>(now - sample.at).count();
  // Calls closer together than 0.1 s report the previous speed and leave the window open. Example:
  // 500000 new bytes over 0.25 s give 2000000 bytes per second.
  if (secs >= 0.1 && downloaded >= sample.bytes) {
    sample.speed = saturating_u64(static_cast<double>(downloaded - sample.bytes) / secs);
    t.best_speed = std::max(t.best_speed, sample.speed);
    sample.bytes = downloaded;
    sample.at = now;
  }
  s.speed_bps = sample.speed;
  s.connections = held_rows(t.segments);
  s.status = t.status;
  s.failure = t.failure;
  s.dest = t.dest;
  return s;
}

}  // namespace korvel
