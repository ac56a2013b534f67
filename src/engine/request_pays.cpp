#include "engine/request_pays.h"

#include <algorithm>
#include <utility>

namespace korvel {

namespace {

// The median of `values` (0 with none).
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

}  // namespace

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

bool left_behind_takeover_pays(const SharedTransfer& t, const Segment& row, SteadyTime now) {
  if (!row.held || row.complete() || !delivering(t, row.worker_id, now) || t.link_ticks.size() < 4) {
    return false;
  }
  if (t.pacing.connection_cap(t.connections) < t.connections) return false;
  std::size_t at_work = 0;
  double total = 0.0;
  for (std::uint32_t id = 0; id < t.activity.size(); ++id) {
    const WorkerActivity& a = t.activity[id];
    if (a.stage == WorkerActivity::Stage::AwaitingHead) return false;
    if (a.stage != WorkerActivity::Stage::Streaming) continue;
    ++at_work;
    if (delivering(t, id, now)) total += a.recent_rate(now);
  }
  if (at_work * kLeftBehind > t.connections) return false;
  const double usual = median(link_tick_rates(t));
  if (!(usual > 0.0) || total >= kLinkFullShare * usual) return false;
  const double holder = t.activity[row.worker_id].recent_rate(now);
  const double free = (usual - total) / static_cast<double>(at_work);
  if (!(holder > 0.0) || free < kAlikeFactor * holder) return false;
  const std::chrono::nanoseconds wait = t.pacing.shortest_head_wait() + t.link_round_trip;
  const double open = static_cast<double>(row.end - row.committed);
  return ends_sooner(wait, open, free / kAlikeFactor, open, holder);
}

bool answer_on_its_way(const SharedTransfer& t, std::uint32_t id, SteadyTime now) {
  if (id >= t.activity.size()) return false;
  const WorkerActivity& a = t.activity[id];
  if (a.stage != WorkerActivity::Stage::AwaitingHead) return false;
  if (server_closes_connections(t, a.uri)) return true;
  return now - a.asked < t.pacing.queued_head_wait() && !overtaken(t, id);
}

bool link_room(const SharedTransfer& t, SteadyTime now) {
  const auto& ticks = t.link_ticks;
  if (ticks.size() < 4) return !queue_in_front(t.pacing.last_head_wait(), t.pacing.shortest_head_wait());
  if (t.last_verdict && t.last_verdict->paid && now - t.last_verdict->at < kVerdictHolds) return true;
  return link_has_room(*link_total_lately(t), median(link_tick_rates(t)), first_byte_wait(t, now));
}

bool recycle_room(const SharedTransfer& t, SteadyTime now) {
  return link_room(t, now) || !t.last_verdict || now - t.last_verdict->at >= kVerdictHolds;
}

std::chrono::nanoseconds first_byte_wait(const SharedTransfer& t, SteadyTime now) {
  const std::chrono::nanoseconds head = t.pacing.last_head_wait();
  if (now - t.link_round_trip_at >= kActivityWindow) return head;
  return std::max<std::chrono::nanoseconds>(head, t.link_round_trip);
}

}  // namespace korvel
