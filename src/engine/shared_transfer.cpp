#include "engine/shared_transfer.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "engine/request_pays.h"
#include "platform/clock.h"

namespace korvel {

std::string stall_message(std::chrono::nanoseconds limit, std::uint64_t committed) {
  const double secs = std::chrono::duration<double>(limit).count();
  if (committed != 0) return fmt::format("transfer stalled: only {} committed bytes in {}s", committed, secs);
  return fmt::format("transfer stalled: no committed bytes for {}s", secs);
}

std::uint64_t stall_floor_bytes(std::chrono::nanoseconds stall_limit) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count();
  return std::max<std::uint64_t>(1, kStallFloorBytesPerSecond * static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0)));
}

void note_commit(SharedTransfer& t, std::uint64_t added, SteadyTime now) {
  t.bytes_since_progress += added;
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
  failure_taken_ = true;
  return failure_;
}

Status start_over_as_one_stream(SharedTransfer& t, std::uint32_t worker_id, NewVersion version,
                                SteadyTime now) {
  const std::uint64_t size = t.segments.stream.from_start() ? kUnknownTotal : version.size.value_or(0);
  if (Status s = t.part_file.set_length(t.segments.stream.from_start() ? 0 : size); !s) return s;
  restart_as_one_stream(t.segments, worker_id, size, now);
  if (t.segments.stream.from_start()) t.expected_size = version.size;
  t.downloaded = 0;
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
    r.checksum = t.user_checksum ? t.user_checksum : std::move(version.digest);
  }
  return {};
}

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
    half += kHalf;
  }
  bytes_now += bytes;
  moved = now;
}

std::uint64_t WorkerActivity::window_bytes(SteadyTime now) const {
  if (now - half >= kActivityWindow) return 0;
  return now - half >= kActivityWindow / 2 ? bytes_now : bytes_now + bytes_before;
}

double WorkerActivity::window_rate(SteadyTime now) const {
  using Seconds = std::chrono::duration<double>;
  constexpr auto kHalf = kActivityWindow / 2;
  const auto since = now - half;
  if (since >= kActivityWindow) return 0.0;
  const SteadyTime from = since >= kHalf ? half : std::max<SteadyTime>(half - kHalf, began);
  const double span = std::max(Seconds(now - from).count(), Seconds(kHalf).count());
  return static_cast<double>(window_bytes(now)) / span;
}

double WorkerActivity::recent_rate(SteadyTime now) const {
  const auto since = now - half;
  if (since >= kActivityWindow) return 0.0;
  if (since < kActivityWindow / 4) return window_rate(now);
  return static_cast<double>(bytes_now) / std::chrono::duration<double>(since).count();
}

WorkerActivity& worker_activity(SharedTransfer& t, std::uint32_t id) {
  if (id >= t.activity.size()) t.activity.resize(id + 1);
  return t.activity[id];
}

void note_delivered(SharedTransfer& t, std::uint32_t id, std::uint64_t bytes, SteadyTime now) {
  WorkerActivity& a = worker_activity(t, id);
  t.uri_pool->note_delivered(a.uri, bytes, now - a.moved, now);
  a.delivered(bytes, now);
}

bool spared_by_recycle(const SharedTransfer& t, std::uint32_t id, SteadyTime now) {
  using Stage = WorkerActivity::Stage;
  if (id >= t.activity.size() || t.activity[id].stage != Stage::Streaming) return true;
  const WorkerActivity& a = t.activity[id];
  return now - a.moved < kActivityWindow && now - a.began < kActivityWindow / 4;
}

namespace {

bool delivering(const SharedTransfer& t, std::uint32_t id, SteadyTime now) {
  if (id >= t.activity.size()) return false;
  const WorkerActivity& a = t.activity[id];
  return a.stage == WorkerActivity::Stage::Streaming && now - a.moved < kActivityWindow;
}

// No connection delivers: every one at work is replaced, those waiting for a
// head as well once they have waited a while.
RecycleCandidates all_at_work(const SharedTransfer& t, const std::vector<std::uint32_t>& ids,
                              SteadyTime now) {
  RecycleCandidates c;
  c.none_delivering = true;
  for (std::uint32_t id : ids) {
    if (id >= t.activity.size()) continue;
    const WorkerActivity& a = t.activity[id];
    const bool waited = a.stage == WorkerActivity::Stage::AwaitingHead && now - a.asked >= kQueuedHeadWait;
    if (a.stage == WorkerActivity::Stage::Streaming || waited) {
      c.ids.push_back(id);
      c.rates.push_back(0.0);
    }
  }
  return c;
}

// Whether a replacement asking worker `id`'s open row again pays, its
// holder going `rate` and a first byte coming `wait` after a request
// (second_request_pays). A worker holding no open row is judged by its rate
// alone.
bool asked_again_pays(const SharedTransfer& t, std::uint32_t id, double rate,
                      std::chrono::nanoseconds wait) {
  const Segment* row = find_held_row(t.segments, id);
  if (row == nullptr || row->complete()) return true;
  return second_request_pays(rate, row->end - row->committed, wait);
}

// The median of `values` (0 with none).
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

}  // namespace

std::vector<double> connection_rates(const SharedTransfer& t, SteadyTime now,
                                     std::optional<std::uint32_t> besides) {
  std::vector<double> rates;
  for (std::uint32_t id = 0; id < t.activity.size(); ++id) {
    if (id == besides || spared_by_recycle(t, id, now)) continue;
    rates.push_back(delivering(t, id, now) ? t.activity[id].recent_rate(now) : 0.0);
  }
  return rates;
}

RecycleCandidates recycle_candidates(const SharedTransfer& t, const std::vector<std::uint32_t>& ids,
                                     SteadyTime now) {
  if (!recycle_room(t, now)) return {};
  if (std::none_of(ids.begin(), ids.end(), [&](std::uint32_t id) { return delivering(t, id, now); })) {
    return all_at_work(t, ids, now);
  }
  std::vector<std::pair<double, std::uint32_t>> judged;
  double best = 0.0;
  for (std::uint32_t id : ids) {
    if (spared_by_recycle(t, id, now)) continue;
    const double rate = delivering(t, id, now) ? t.activity[id].recent_rate(now) : 0.0;
    judged.emplace_back(rate, id);
    best = std::max(best, rate);
  }
  std::sort(judged.begin(), judged.end());
  const auto slow = [&](const std::pair<double, std::uint32_t>& j) {
    return slow_beside(j.first, best) || !delivering(t, j.second, now);
  };
  double total = 0.0;
  for (const auto& j : judged) total += j.first;
  // Connections that together go a fraction of what the transfer once went
  // are all under suspicion, the ones slow beside the others first: a server
  // that throttles each answer after its first bytes leaves some of them
  // still fast from their start while their answers are already throttled.
  // A fall lasts: connections that dip for a moment (a loss, a queue
  // draining) while the link carried as much as ever over its last ticks
  // did not fall.
  const double lately = link_total_lately(t).value_or(0.0);
  const bool fell = slow_beside(std::max(total, lately), static_cast<double>(t.best_speed));
  RecycleCandidates c;
  if (!fell && std::none_of(judged.begin(), judged.end(), slow)) return c;
  const std::chrono::nanoseconds wait = first_byte_wait(t, now);
  for (const auto& j : judged) {
    if (!fell && !slow(j)) continue;
    if (!asked_again_pays(t, j.second, j.first, wait)) continue;
    c.rates.push_back(j.first);
    c.ids.push_back(j.second);
  }
  return c;
}

std::optional<bool> replacement_paid(const SharedTransfer& t, std::uint32_t id, double replaced_rate,
                                     bool link_full, SteadyTime now) {
  if (id >= t.activity.size()) return false;
  const WorkerActivity& a = t.activity[id];
  const double rate = a.window_rate(now);
  const double measure = link_full ? std::max(replaced_rate, median(connection_rates(t, now, id))) : replaced_rate;
  if (replacement_pays(rate, measure)) return true;
  if (a.stage != WorkerActivity::Stage::Streaming || now - a.began >= kReplacementJudged) return false;
  return std::nullopt;
}

bool second_request_pays(double rate, std::uint64_t open, std::chrono::nanoseconds latency) {
  if (!(rate > 0.0)) return true;
  const double bytes = static_cast<double>(open);
  return ends_sooner(latency, bytes, kSlowFactor * rate, bytes, rate);
}

bool split_pays(const SharedTransfer& t, std::uint32_t asker, const Segment& row, SteadyTime now) {
  if (!row.held) return true;
  if (answer_on_its_way(t, row.worker_id, now)) return false;
  if (!link_room(t, now)) return false;
  if (!delivering(t, row.worker_id, now)) return true;
  const double holder = t.activity[row.worker_id].recent_rate(now);
  if (!(holder > 0.0)) return true;
  const double own = asker < t.activity.size() ? t.activity[asker].window_rate(now) : 0.0;
  const double rate = own > 0.0 ? own : holder;
  const double open = static_cast<double>(row.end - row.reserved);
  return ends_sooner(first_byte_wait(t, now), open / 2, rate, open, holder);
}

bool takeover_pays(const SharedTransfer& t, std::uint32_t taker, const Segment& row, SteadyTime now) {
  if (!row.held || row.worker_id == taker || row.complete() || taker >= t.activity.size()) return false;
  if (!delivering(t, row.worker_id, now) || !link_room(t, now)) return false;
  const double holder = t.activity[row.worker_id].recent_rate(now);
  // A connection's window counts from its last head, at least half a window
  // long: one that has just brought a short row fast reads slow by it.
  const WorkerActivity& taking = t.activity[taker];
  const double own = std::max(taking.window_rate(now), t.uri_pool->speed(taking.uri, now).value_or(0.0));
  if (!(holder > 0.0) || !slow_beside(holder, own)) return false;
  const double open = static_cast<double>(row.end - row.committed);
  return ends_sooner(first_byte_wait(t, now), open, own, open, holder);
}

bool answer_on_its_way(const SharedTransfer& t, std::uint32_t id, SteadyTime now) {
  if (id >= t.activity.size()) return false;
  const WorkerActivity& a = t.activity[id];
  if (a.stage != WorkerActivity::Stage::AwaitingHead) return false;
  if (server_closes_connections(t, a.uri)) return true;
  return now - a.asked < t.pacing.queued_head_wait() && !overtaken(t, id);
}

void note_connection_kept(SharedTransfer& t, std::string_view url, const HttpHead& head) {
  bool closes = false;
  if (const std::string* value = find_header(head.headers, "connection")) {
    std::string_view rest = *value;
    while (!rest.empty() && !closes) {
      const std::size_t comma = rest.find(',');
      closes = iequals_ascii(trim_ascii(rest.substr(0, comma)), "close");
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  auto& servers = t.closing_servers;
  const auto known = std::find_if(servers.begin(), servers.end(),
                                  [&](const std::string& s) { return same_origin(s, url); });
  if (closes && known == servers.end()) servers.emplace_back(url);
  if (!closes && known != servers.end()) servers.erase(known);
}

bool server_closes_connections(const SharedTransfer& t, std::string_view url) {
  return std::any_of(t.closing_servers.begin(), t.closing_servers.end(),
                     [&](const std::string& s) { return same_origin(s, url); });
}

void note_link_tick(SharedTransfer& t, SteadyTime now) {
  const bool back = !t.link_ticks.empty() && t.downloaded < t.link_ticks.back().second;
  if (back || t.status == TransferStatus::Paused) t.link_ticks.clear();
  t.link_ticks.emplace_back(now, t.downloaded);
  while (t.link_ticks.size() > kLinkTicks) t.link_ticks.pop_front();
}

namespace {
// The transfer's rate from its link tick `from` to tick `to`.
double tick_rate(const SharedTransfer& t, std::size_t from, std::size_t to) {
  const auto& ticks = t.link_ticks;
  const double secs = std::chrono::duration<double>(ticks[to].first - ticks[from].first).count();
  return secs > 0.0 ? static_cast<double>(ticks[to].second - ticks[from].second) / secs : 0.0;
}
}  // namespace

std::optional<double> link_total_lately(const SharedTransfer& t) {
  const std::size_t n = t.link_ticks.size();
  if (n < 3) return std::nullopt;
  return tick_rate(t, n - 3, n - 1);
}

bool link_room(const SharedTransfer& t, SteadyTime now) {
  const auto& ticks = t.link_ticks;
  if (ticks.size() < 4) return !queue_in_front(t.pacing.last_head_wait(), t.pacing.shortest_head_wait());
  if (t.last_verdict && t.last_verdict->paid && now - t.last_verdict->at < kVerdictHolds) return true;
  std::vector<double> totals;
  for (std::size_t i = 1; i < ticks.size(); ++i) totals.push_back(tick_rate(t, i - 1, i));
  return link_has_room(*link_total_lately(t), median(std::move(totals)), first_byte_wait(t, now));
}

bool recycle_room(const SharedTransfer& t, SteadyTime now) {
  return link_room(t, now) || !t.last_verdict || now - t.last_verdict->at >= kVerdictHolds;
}

std::chrono::nanoseconds first_byte_wait(const SharedTransfer& t, SteadyTime now) {
  const std::chrono::nanoseconds head = t.pacing.last_head_wait();
  if (now - t.link_round_trip_at >= kActivityWindow) return head;
  return std::max<std::chrono::nanoseconds>(head, t.link_round_trip);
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
    const bool unanswered = a.stage == WorkerActivity::Stage::AwaitingHead && now - a.asked >= waited &&
                            row.committed == row.start && !row.receiving && overtaken(t, holder) &&
                            !server_closes_connections(t, a.uri);
    const RetrySlot slot = t.pacing.slot(holder);
    const bool waiting = a.stage == WorkerActivity::Stage::Between && slot.busy_wait && slot.not_before > now;
    if (unanswered || waiting) {
      release_segment(t.segments, holder);
      return true;
    }
  }
  return false;
}

namespace {
std::uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}
}  // namespace

ProgressSnapshot progress_snapshot(SharedTransfer& t, SteadyTime now) {
  ProgressSnapshot s;
  const std::uint64_t downloaded = t.downloaded;
  if (t.segments.stream.from_start()) {
    s.total_bytes = downloaded;
    s.total_known = t.finished;
  } else {
    s.total_bytes = t.segments.total_size;
    s.total_known = t.segments.total_size != 0;
  }
  s.downloaded_bytes = downloaded;
  SpeedSample& sample = t.speed_sample;
  const double secs = std::chrono::duration<double>(now - sample.at).count();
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
