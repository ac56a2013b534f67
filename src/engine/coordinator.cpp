// Failures of a transfer, as the coordinator records and returns them:
//
//   no committed byte (or fewer than 1 KiB) for longer   Failure "transfer stalled: ..."
//     than the stall limit
//   a worker failed while every URI has failed and no    Failure with that worker's message
//     other worker is running
//   a local write error (the part file)                  Io with its text
//   the file changed again after the transfer started    Failure "file changed on the server again ..."
//     over for its new version, or its new version has   Failure "file changed on the server and ..."
//     no length
//   the budget of answers without worth spent            Failure "server sent no new byte in ..."
//     (retry_pacing.h)                                   or "server sent too few new bytes in ..."
//   loop ended with an incomplete row, nothing recorded  Failure "all workers stopped before completion"
//   a single-stream worker failed                        Failure with its message
//   committed bytes differ from the total                VerificationFailed "size mismatch: {} of {} bytes"
//   digest differs from the expected checksum            VerificationFailed "checksum mismatch: expected {}, got {}"
//     (the part file and the state file are removed)
//   verification could not run / hashing I/O error      VerificationFailed / Io
//   finalize could not run / finalize I/O error          VerificationFailed / Io (status stays Finishing)
//   Cancel                                               Interrupted "download cancelled"
#include "engine/coordinator.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "engine/file_hash.h"
#include "engine/finalize.h"
#include "engine/request_pays.h"
#include "engine/request.h"
#include "engine/rolling_recycle.h"
#include "engine/segment_worker.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/name_removal.h"

namespace korvel {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kJudgingLook{100};
// How often rows held on one URL of several are looked at for a better one.
constexpr std::chrono::milliseconds kBetterUrlLook{100};

struct Ended {
  std::uint32_t id = 0;
  std::optional<WorkerOutcome> outcome;  // nullopt: the task was aborted or threw
};

// The running worker tasks. Results wait in a queue until taken, so looking
// for them never loses one.
class WorkerSet {
 public:
  // A task's end wakes `wake`.
  WorkerSet(Executor ex, std::shared_ptr<Wakeup> wake)
      : ex_(ex), st_(std::make_shared<State>(std::move(wake))) {}
  ~WorkerSet() { abort_all(); }
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  void spawn(Task<WorkerOutcome> task, std::uint32_t id) {
    auto st = st_;
    auto it = st->slots.emplace(st->slots.end());
    it->id = id;
    ++st->pending;
    running_.insert(id);
    asio::co_spawn(
        ex_, std::move(task),
        asio::bind_cancellation_slot(
            it->signal.slot(), [st, it, id, ex = ex_](std::exception_ptr e, WorkerOutcome o) {
              const bool aborted = e || o.kind == WorkerOutcomeKind::Aborted;
              st->ended.push_back(aborted ? Ended{id, std::nullopt} : Ended{id, std::move(o)});
              st->wake->notify();
              // The slot is dropped once the spawn machinery has let go of it.
              asio::post(ex, [st, it] { st->slots.erase(it); });
            }));
  }
  // Tasks started and not yet taken.
  std::size_t pending() const { return st_->pending; }
  // Whether ended tasks wait to be taken.
  bool ends_waiting() const { return !st_->ended.empty(); }
  // The ids of those tasks.
  const std::set<std::uint32_t>& running() const { return running_; }
  std::optional<Ended> try_take() {
    if (st_->ended.empty()) return std::nullopt;
    Ended e = std::move(st_->ended.front());
    st_->ended.pop_front();
    --st_->pending;
    running_.erase(e.id);
    return e;
  }
  void abort_all() {
    for (auto& s : st_->slots) s.signal.emit(asio::cancellation_type::terminal);
  }
  void abort(std::uint32_t id) {
    for (auto& s : st_->slots) {
      if (s.id == id) s.signal.emit(asio::cancellation_type::terminal);
    }
  }
  // Gives the tasks whose last step has already completed a few turns of the
  // executor to end by themselves, before the rest are aborted.
  Task<void> settle() {
    for (int turn = 0; turn < 4 && pending() > st_->ended.size(); ++turn) {
      co_await asio::post(asio::use_awaitable);
    }
  }
  // Aborts every task and waits until all have ended, dropping their results.
  Task<void> drain() {
    abort_all();
    while (pending() > 0) {
      if (!try_take()) co_await st_->wake->wait_until(asio::steady_timer::time_point::max());
    }
  }

 private:
  struct Slot {
    std::uint32_t id = 0;
    asio::cancellation_signal signal;
  };
  struct State {
    explicit State(std::shared_ptr<Wakeup> w) : wake(std::move(w)) {}
    std::list<Slot> slots;
    std::deque<Ended> ended;
    std::size_t pending = 0;
    std::shared_ptr<Wakeup> wake;
  };
  Executor ex_;
  std::shared_ptr<State> st_;
  std::set<std::uint32_t> running_;
};

class Coordinator {
 public:
  Coordinator(SharedTransferPtr t, std::shared_ptr<CommandChannel> commands)
      : t_(std::move(t)), tr_(*t_), commands_(std::move(commands)), workers_(tr_.executor, tr_.coordinator_wake) {}

  Task<Result<TransferSummary>> run();

 private:
  void spawn_segment_worker(std::uint32_t id, bool fresh);
  void take_over_slow_row(std::uint32_t id, SteadyTime now);
  const Segment* row_left_behind(SteadyTime now);
  void move_rows_to_a_better_url(SteadyTime now);
  void ask_all_when_alone(std::uint32_t id, AcquiredSegment& seg);
  bool being_replaced(std::uint32_t id) const;
  std::uint32_t cap() const;
  bool waits_its_turn(std::uint32_t id) const;
  std::size_t at_work() const;
  void replace(std::uint32_t id, bool fresh);
  void start_again(std::uint32_t id);
  void start_deferred();
  void spawn_all(bool fresh);
  void top_up();
  void recycle();
  void roll_on();
  bool judge_replacements();
  std::optional<std::uint32_t> spare_id(SteadyTime now) const;
  bool take_handovers();
  void release_all();
  bool all_complete();
  Task<void> on_command(TransferCommand c);
  Task<void> on_ended(Ended e);
  void on_tick();
  void end_with(std::string text);
  Task<Result<TransferSummary>> finish();
  Task<Result<TransferSummary>> verify_and_finalize(std::uint64_t downloaded, std::uint64_t total);
  Task<Result<std::filesystem::path>> finalize(FinalizeJob job);

  SharedTransferPtr t_;
  SharedTransfer& tr_;
  std::shared_ptr<CommandChannel> commands_;
  WorkerSet workers_;
  std::uint32_t connections_ = 1;
  std::map<std::uint32_t, std::uint32_t> failures_;
  std::optional<std::string> last_worker_failure_;
  std::optional<Outcome> fatal_;
  RollingRecycle& recycling_ = tr_.recycling;
  // The rows (holder, row start) a free worker was sent to take over.
  std::set<std::pair<std::uint32_t, std::uint64_t>> tried_takeovers_;
  // The rows (their start) a fresh connection was sent to take over from a
  // connection left behind (left_behind_takeover_pays): once each; the last
  // such taker, with the rate of the connection it replaced, until judged;
  // and whether they pay (false once one did not).
  std::set<std::uint64_t> left_behind_;
  struct FreshTaker {
    std::uint32_t id;
    double replaced;                   // the holder's rate
    SteadyTime at;                     // when it was sent
    SteadyTime::duration holder_time;  // what the holder would have taken
  };
  std::optional<FreshTaker> fresh_taker_;
  bool fresh_takers_pay_ = true;
  SteadyTime next_better_look_{};
  // The connections asking a better URL for a row, and the holder of each.
  std::map<std::uint32_t, std::uint32_t> moving_;
  // Rows of refused ids were released: top_up once the ends queued are seen.
  bool top_up_due_ = false;
  // Ids whose worker ended while other ends were queued: started again once
  // the last of those is seen (start_again).
  std::vector<std::uint32_t> start_due_;
  bool ended_ = false;
  bool cancelled_ = false;
};

void Coordinator::spawn_segment_worker(std::uint32_t id, bool fresh) {
  const SteadyTime now = real_clock()->steady_now();
  // A row still delivering is split only where that pays.
  const SplitPays pays = [&](const Segment& row) { return split_pays(tr_, id, row, now); };
  std::optional<AcquiredSegment> seg = acquire_segment(tr_.segments, id, now, pays);
  // Nothing left to split: a row whose request the server leaves unanswered
  // goes to this worker, which has just been served.
  if (!seg && release_unanswered_row(tr_, id, tr_.pacing.queued_head_wait() / 2, now)) {
    seg = acquire_segment(tr_.segments, id, now, pays);
  }
  if (!seg) {
    take_over_slow_row(id, now);
    return;
  }
  ask_all_when_alone(id, *seg);
  workers_.spawn(segment_worker(t_, id, *seg, fresh), id);
}

// Held to one connection by the server: worker `id`, the one, asks for all
// it can take at once (its row and the free rows after it) instead of row
// by row.
void Coordinator::ask_all_when_alone(std::uint32_t id, AcquiredSegment& seg) {
  if (cap() == 1) seg.end = extend_over_free_rows(tr_.segments, id).value_or(seg.end);
}

// Nothing left to hand out or split: worker `id` asks for the rest of the
// row that pays most to take over (takeover_pays) from a holder slow beside
// it, and takes the row over once its head comes (hand_over_row), the holder
// being closed then. A row is tried so once per holder, and not while a
// recycle's replacement is under way for it.
void Coordinator::take_over_slow_row(std::uint32_t id, SteadyTime now) {
  if (tr_.segments.stream.one() || tr_.uri_pool->all_uris_failed()) return;
  const Segment* taken = nullptr;
  for (const Segment& row : tr_.segments.rows) {
    if (!row.held || tried_takeovers_.contains({row.worker_id, row.start}) || being_replaced(row.worker_id)) {
      continue;
    }
    if (!takeover_pays(tr_, id, row, now)) continue;
    if (taken == nullptr || row.end - row.committed > taken->end - taken->committed) taken = &row;
  }
  bool fresh = false;
  if (taken == nullptr && (taken = row_left_behind(now)) != nullptr) {
    const double rate = tr_.activity[taken->worker_id].recent_rate(now);
    const auto rest = std::chrono::duration<double>(static_cast<double>(taken->end - taken->committed) / rate);
    left_behind_.insert(taken->start);
    fresh_taker_ = FreshTaker{id, rate, now, std::chrono::duration_cast<SteadyTime::duration>(rest)};
    fresh = true;
  }
  if (taken == nullptr) return;
  tried_takeovers_.insert({taken->worker_id, taken->start});
  const AcquiredSegment seg{taken->committed, taken->end, taken->committed - taken->start};
  workers_.spawn(segment_worker(t_, id, seg, fresh, taken->worker_id), id);
}

// A row whose holder a fresh connection takes over (left_behind_takeover_pays):
// once per row, one taker at a time, and none once one taker did not pay (a
// server that holds each connection to its own rate): while it streams, as a
// replacement is judged (replacement_paid); once it has ended, by whether it
// took at most 1/kAlikeFactor of the time the holder would have taken.
const Segment* Coordinator::row_left_behind(SteadyTime now) {
  if (fresh_taker_) {
    const FreshTaker& f = *fresh_taker_;
    const WorkerActivity& a = tr_.activity[f.id];
    std::optional<bool> paid;
    if (!workers_.running().contains(f.id)) {
      paid = a.began >= f.at && (a.moved - f.at) * kAlikeFactor <= f.holder_time;
    } else if (a.asked >= f.at && a.stage == WorkerActivity::Stage::Streaming) {
      paid = replacement_paid(tr_, f.id, f.replaced, false, now);
    }
    if (!paid) return nullptr;  // not judged yet: no other taker meanwhile
    fresh_takers_pay_ = *paid;
    fresh_taker_.reset();
  }
  if (!fresh_takers_pay_) return nullptr;
  for (const Segment& row : tr_.segments.rows) {
    if (left_behind_.contains(row.start) || being_replaced(row.worker_id)) continue;
    if (left_behind_takeover_pays(tr_, row, now)) return &row;
  }
  return nullptr;
}

// Rows held on a URL while another is better (back from its rest, or one the
// holder's URL is slow beside, with room: UriPool::better_than): a connection
// beside the holder asks for the rest of the row there and takes it over
// once its head comes, the holder being closed then. Without it such a URL
// is asked only by a connection that comes free, which long rows on a slow
// URL may not have for a minute. The rows that end last go first; a rested
// URL's try takes one row, a faster URL every row it is better for. A row is
// asked so by one connection at a time; one whose try found the URL still
// down is tried again at the URL's next try.
void Coordinator::move_rows_to_a_better_url(SteadyTime now) {
  if (tr_.segments.stream.one() || tr_.uri_pool->size() < 2) return;
  std::vector<const Segment*> rows;
  for (const Segment& row : tr_.segments.rows) {
    const auto moving = std::find_if(moving_.begin(), moving_.end(),
                                     [&](const auto& m) { return m.second == row.worker_id; });
    if (!row.held || row.complete() || row.worker_id >= tr_.activity.size() || moving != moving_.end() ||
        tried_takeovers_.contains({row.worker_id, row.start}) || being_replaced(row.worker_id)) {
      continue;
    }
    rows.push_back(&row);
  }
  const auto ends_at = [&](const Segment* row) {
    const double rate = tr_.activity[row->worker_id].recent_rate(now);
    return static_cast<double>(row->end - row->committed) / std::max(rate, 1.0);
  };
  std::sort(rows.begin(), rows.end(), [&](const Segment* a, const Segment* b) { return ends_at(a) > ends_at(b); });
  for (const Segment* row : rows) {
    const std::optional<UriPool::Better> better = tr_.uri_pool->better_than(tr_.activity[row->worker_id].uri, now);
    if (!better) continue;
    const std::optional<std::uint32_t> id = spare_id(now);
    if (!id) return;
    moving_[*id] = row->worker_id;
    const AcquiredSegment seg{row->committed, row->end, row->committed - row->start};
    workers_.spawn(segment_worker(t_, *id, seg, false, row->worker_id), *id);
    if (better->trial) return;
  }
}

// Whether a recycle's replacement under way is to take worker `id`'s row.
bool Coordinator::being_replaced(std::uint32_t id) const {
  return std::any_of(workers_.running().begin(), workers_.running().end(),
                     [&](std::uint32_t r) { return recycling_.replaced_by(r) == id; });
}

// The most workers to run: the transfer's connections, or fewer once the
// server refused connections beyond those it serves (retry_pacing.h).
std::uint32_t Coordinator::cap() const { return tr_.pacing.connection_cap(connections_); }

// Whether id `id` is in a refused or busy id's wait while other workers run:
// it is not started before the wait is over (top_up starts it then), so no
// row waits with it. With no other worker running, it waits in its worker.
bool Coordinator::waits_its_turn(std::uint32_t id) const {
  return workers_.pending() > 0 && tr_.pacing.slot(id).not_before > real_clock()->steady_now();
}

// The workers the cap counts: the running ones but those waiting out a busy
// server (a waiting one holds no connection, and its row goes to a worker
// that is free: release_unanswered_row) and the replacements under way, which
// run beside the connections they replace.
std::size_t Coordinator::at_work() const {
  const SteadyTime now = real_clock()->steady_now();
  std::size_t n = 0;
  for (std::uint32_t id : workers_.running()) {
    if (recycling_.replaced_by(id)) continue;
    const RetrySlot slot = tr_.pacing.slot(id);
    if (!slot.busy_wait || slot.not_before <= now) ++n;
  }
  return n;
}

// Starts worker `id` again while the cap allows and its wait is over;
// otherwise its row goes back to the table for the others. An id refused
// while other connections deliver (the server's limit) waits out its pause,
// and its row goes to an id free of waits once the ends that came with it
// are seen (top_up_due_): the connection the server just served asks again
// at once, for all the released rows when it is the one left. A server
// refusing every connection gets no request sooner for it.
void Coordinator::replace(std::uint32_t id, bool fresh) {
  const SteadyTime now = real_clock()->steady_now();
  const RetrySlot slot = tr_.pacing.slot(id);
  if (slot.busy_wait && slot.not_before > now && tr_.pacing.delivering_besides(id, now) > 0) {
    release_segment(tr_.segments, id);
    top_up_due_ = true;
    return;
  }
  if (at_work() < cap() && !waits_its_turn(id)) {
    spawn_segment_worker(id, fresh);
  } else {
    release_segment(tr_.segments, id);
  }
}

// Worker `id` ended and is to go on. Ends that come together (a server
// serving one connection while it refuses the others) are all seen before
// any of their ids asks again: the refused ones give their rows back first,
// and the connection just served asks for all that remains instead of
// splitting a row a refused one still held.
void Coordinator::start_again(std::uint32_t id) { start_due_.push_back(id); }

void Coordinator::start_deferred() {
  const std::vector<std::uint32_t> due = std::exchange(start_due_, {});
  const SteadyTime now = real_clock()->steady_now();
  const auto waiting = [&](std::uint32_t id) {
    const RetrySlot slot = tr_.pacing.slot(id);
    return slot.busy_wait && slot.not_before > now;
  };
  for (const bool refused : {true, false}) {
    for (std::uint32_t id : due) {
      if (waiting(id) == refused && !workers_.running().contains(id)) replace(id, false);
    }
  }
}

void Coordinator::spawn_all(bool fresh) {
  // Every split is made before the first worker runs (a spawned task may start
  // at once), so that no request asks for bytes another worker will take.
  std::vector<std::pair<std::uint32_t, AcquiredSegment>> handed;
  const SteadyTime now = real_clock()->steady_now();
  std::size_t room = cap() > at_work() ? cap() - at_work() : 0;
  for (std::uint32_t id = 0; id < connections_ && handed.size() < room; ++id) {
    if (workers_.running().contains(id)) continue;
    if (auto seg = acquire_segment(tr_.segments, id, now)) handed.emplace_back(id, *seg);
  }
  if (handed.size() == 1) ask_all_when_alone(handed[0].first, handed[0].second);
  for (const auto& [id, seg] : handed) workers_.spawn(segment_worker(t_, id, seg, fresh), id);
}

// Starts idle ids while the cap allows and there is a row for them: a free
// one, a split, or one whose request the server leaves unanswered. Ids in a
// wait are passed over; with no worker running, the first of them starts
// when no id free of waits did, and waits in its worker.
void Coordinator::top_up() {
  const SteadyTime now = real_clock()->steady_now();
  std::optional<std::uint32_t> waiting;
  for (std::uint32_t id = 0; id < connections_ && at_work() < cap(); ++id) {
    if (workers_.running().contains(id)) continue;
    if (tr_.pacing.slot(id).not_before > now) {
      if (!waiting) waiting = id;
      continue;
    }
    const std::size_t before = workers_.pending();
    spawn_segment_worker(id, false);
    if (workers_.pending() == before) return;  // nothing to hand out
  }
  if (waiting && workers_.pending() == 0) spawn_segment_worker(*waiting, false);
}

// Every held row goes back to the table (no worker is left to hold one).
void Coordinator::release_all() {
  for (const Segment& row : tr_.segments.rows) {
    if (row.held) release_segment(tr_.segments, row.worker_id);
  }
}

// The watchdog's recycle: the connections that are idle, or slow beside the
// others, are replaced by fresh ones a few at a time, each judged by what it
// brings (rolling_recycle.h); connections that are alike are left alone
// unless together they fell far below what the transfer once went
// (recycle_candidates). Those waiting for a head within the worker's own
// bound and the workers between requests go on, unless no connection
// delivers at all.
void Coordinator::recycle() {
  if (tr_.segments.stream.one() || recycling_.active()) return;
  const SteadyTime now = real_clock()->steady_now();
  const std::vector<std::uint32_t> running(workers_.running().begin(), workers_.running().end());
  const RecycleCandidates found = recycle_candidates(tr_, running, now);
  std::vector<Replaceable> queue;
  for (std::size_t i = 0; i < found.ids.size(); ++i) queue.push_back({found.ids[i], found.rates[i]});
  ++tr_.recycle_epoch;
  recycling_.start(std::move(queue), found.none_delivering);
  roll_on();
}

// Starts the replacements the recycle's wave has room for. Once every URI
// has failed no new connection is opened.
void Coordinator::roll_on() {
  const SteadyTime now = real_clock()->steady_now();
  while (!tr_.uri_pool->all_uris_failed()) {
    // The id is found before a connection leaves the queue, so none is lost.
    const std::optional<std::uint32_t> id = spare_id(now);
    if (!id) return recycling_.no_room();
    std::optional<Replaceable> replaced = recycling_.next();
    if (!replaced) return;
    replaced->link_full = !link_room(tr_, now);
    const Segment* row = find_held_row(tr_.segments, replaced->id);
    if (!workers_.running().contains(replaced->id) || row == nullptr || row->complete()) continue;
    // A row still delivering is asked again only where that pays, as when it
    // was queued (recycle_candidates): its row has shortened since.
    if (!second_request_pays(replaced->rate, row->end - row->committed, first_byte_wait(tr_, now))) continue;
    recycling_.replacing(*id, *replaced, row->start);
    const AcquiredSegment seg{row->committed, row->end, row->committed - row->start};
    workers_.spawn(segment_worker(t_, *id, seg, true, replaced->id), *id);
  }
}

// Gives the replacements being judged their verdicts, and goes on with the
// recycle where the wave has room. Returns whether one is still being judged.
bool Coordinator::judge_replacements() {
  const SteadyTime now = real_clock()->steady_now();
  std::vector<std::pair<std::uint32_t, bool>> verdicts;
  for (const auto& [id, replaced] : recycling_.judging()) {
    if (const std::optional<bool> paid = replacement_paid(tr_, id, replaced.rate, replaced.link_full, now)) {
      verdicts.emplace_back(id, *paid);
    }
  }
  for (const auto& [id, paid] : verdicts) {
    recycling_.judged(id, paid);
    tr_.last_verdict = SharedTransfer::Verdict{now, paid};
  }
  // A replacement that ended before its verdict (the row it took over was
  // done) made room as well: the recycle goes on without one.
  if (recycling_.active()) roll_on();
  return !recycling_.judging().empty();
}

// An id for a replacement: no worker runs under it, it holds no row and its
// next request need not wait. Replacements run beside the connections they
// replace, so ids go up to twice the connections.
std::optional<std::uint32_t> Coordinator::spare_id(SteadyTime now) const {
  for (std::uint32_t id = 0; id < 2 * connections_; ++id) {
    if (workers_.running().contains(id) || find_held_row(tr_.segments, id) != nullptr) continue;
    if (tr_.pacing.slot(id).not_before <= now) return id;
  }
  return std::nullopt;
}

// Closes the connections whose rows replacements took over, and lets the
// recycle go on. Returns whether there was any.
bool Coordinator::take_handovers() {
  if (tr_.handovers.empty()) return false;
  for (const auto& [from, to] : std::exchange(tr_.handovers, {})) {
    recycling_.took_over(to);
    moving_.erase(to);  // the row is its own now
    failures_.erase(from);
    workers_.abort(from);
  }
  roll_on();
  return true;
}

bool Coordinator::all_complete() {
  return all_rows_complete(tr_.segments);
}

void Coordinator::end_with(std::string text) {
  record_failure(tr_, std::move(text));
  ended_ = true;
}

Task<void> Coordinator::on_command(TransferCommand c) {
  switch (c.kind) {
    case TransferCommandKind::Recycle:
      recycle();
      break;
    case TransferCommandKind::Pause:
      set_transfer_status(tr_, TransferStatus::Paused);
      tr_.pause_flag.set(true);
      break;
    case TransferCommandKind::Resume:
      tr_.pause_flag.set(false);
      set_transfer_status(tr_, TransferStatus::Running);
      break;
    case TransferCommandKind::Cancel:
      signal_stop(tr_);
      co_await workers_.drain();
      set_transfer_status(tr_, TransferStatus::Cancelled);
      cancelled_ = true;
      ended_ = true;
      break;
    case TransferCommandKind::SetRate:
      tr_.limiter.set_rate_limit(c.rate);
      break;
  }
}

Task<void> Coordinator::on_ended(Ended e) {
  // A replacement that took over may end before its handover was seen.
  take_handovers();
  const std::uint32_t id = e.id;
  if (const std::optional<std::uint32_t> replaced = recycling_.replaced_by(id)) {
    // It never took its connection's row over: refused while that
    // connection still holds the row it was to take, by that connection's
    // URL or by another one.
    const Segment* row = find_held_row(tr_.segments, *replaced);
    const bool elsewhere = e.outcome && worker_activity(tr_, id).uri != worker_activity(tr_, *replaced).uri;
    recycling_.ended(id, row ? std::optional<std::uint64_t>(row->start) : std::nullopt, elsewhere);
    roll_on();
    co_return;
  }
  recycling_.ended(id, std::nullopt);
  moving_.erase(id);
  if (!e.outcome) co_return;
  WorkerOutcome& o = *e.outcome;
  switch (o.kind) {
    case WorkerOutcomeKind::StreamEnded:
      ended_ = true;
      co_return;
    case WorkerOutcomeKind::Done:
    case WorkerOutcomeKind::Yielded:
      if (!tr_.segments.stream.from_start() && all_complete()) {
        ended_ = true;
        co_return;
      }
      failures_.erase(id);
      start_again(id);
      co_return;
    case WorkerOutcomeKind::Failed:
      break;
    case WorkerOutcomeKind::Aborted:  // taken as nullopt (WorkerSet::spawn)
      co_return;
  }
  const std::string text = o.error.text();
  if (o.fatal) {
    fatal_ = o.error;
    end_with(text);
    co_return;
  }
  if (tr_.segments.stream.from_start()) {
    end_with(text);
    co_return;
  }
  if (all_complete()) {
    ended_ = true;
    co_return;
  }
  if (tr_.uri_pool->all_uris_failed()) {
    // Every URI has failed: this id is not started again; the transfer ends
    // with the worker's message once no other worker is moving.
    last_worker_failure_ = text;
    failures_.erase(id);
    release_segment(tr_.segments, id);
    if (workers_.pending() == 0) end_with(text);
    co_return;
  }
  // The worker started again waits its id's pause before its first request
  // (the failed one made it grow), so failing again and again is no storm.
  if (++failures_[id] >= kFailuresBeforeRelease) {
    failures_.erase(id);
    release_segment(tr_.segments, id);
  }
  start_again(id);
}

void Coordinator::on_tick() {
  const SteadyTime now = real_clock()->steady_now();
  if (!tr_.segments.stream.from_start() && all_complete()) {
    ended_ = true;
    return;
  }
  // Time spent paused, waiting on the rate limit or backing off a busy server
  // is not a stall.
  if (tr_.status == TransferStatus::Paused || tr_.exempt_waits > 0) tr_.last_progress = now;
  note_link_tick(tr_, now);
  const SteadyTime last = tr_.last_progress;
  const auto elapsed = now > last ? now - last : SteadyTime::duration::zero();
  if (elapsed > tr_.limits.stall_limit) {
    end_with(stall_message(tr_.limits.stall_limit, tr_.bytes_since_progress));
    return;
  }
  if (workers_.pending() > 0) {
    if (tr_.uri_pool->all_uris_failed()) return;
    // Below the server's known limit, one more connection now and then; and
    // rows the server leaves unanswered go to idle ids.
    tr_.pacing.try_one_more(connections_, now);
    top_up();
    return;
  }
  if (tr_.uri_pool->all_uris_failed()) {
    end_with(last_worker_failure_.value_or("all URIs failed"));
    return;
  }
  release_all();
  spawn_all(false);
}

Task<Result<TransferSummary>> Coordinator::run() {
  connections_ = tr_.connections;
  spawn_all(tr_.recycle_epoch > 0);
  SteadyTime next_tick = real_clock()->steady_now();
  unsigned turn = 0;
  while (!ended_) {
    // Look at the three sources in turn, starting at a different one each pass.
    bool handled = false;
    for (unsigned i = 0; i < 3 && !handled && !ended_; ++i) {
      switch ((turn + i) % 3) {
        case 0:
          if (auto c = commands_->try_receive()) {
            co_await on_command(*c);
            handled = true;
          }
          break;
        case 1:
          if (take_handovers()) {
            handled = true;
          } else if (auto e = workers_.try_take()) {
            co_await on_ended(std::move(*e));
            if (!ended_ && !workers_.ends_waiting()) start_deferred();
            handled = true;
          }
          break;
        default:
          if (real_clock()->steady_now() >= next_tick) {
            next_tick = real_clock()->steady_now() + 1s;
            on_tick();
            handled = true;
          }
          break;
      }
    }
    ++turn;
    if (handled || ended_) continue;
    // As on a tick, nothing starts once every URI has failed.
    if (std::exchange(top_up_due_, false) && !tr_.uri_pool->all_uris_failed()) {
      top_up();
      continue;
    }
    // Replacements being judged are looked at every kJudgingLook, rows for a
    // better URL every kBetterUrlLook.
    SteadyTime until = next_tick;
    if (judge_replacements()) until = std::min(until, real_clock()->steady_now() + kJudgingLook);
    if (tr_.uri_pool->size() > 1 && workers_.pending() > 0) {
      const SteadyTime now = real_clock()->steady_now();
      if (now >= next_better_look_) {
        move_rows_to_a_better_url(now);
        next_better_look_ = now + kBetterUrlLook;
      }
      until = std::min(until, next_better_look_);
    }
    // A command, a worker's end or a handover wakes it before then.
    co_await tr_.coordinator_wake->wait_until(until);
  }
  co_return co_await finish();
}

Task<Result<TransferSummary>> Coordinator::finish() {
  commands_->close();
  co_await workers_.settle();
  co_await workers_.drain();
  if (cancelled_) co_return cancelled_error();
  if (fatal_) {
    set_transfer_status(tr_, TransferStatus::Failed);
    co_return *fatal_;
  }
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  if (tr_.segments.stream.from_start()) {
    downloaded = total = tr_.downloaded;
    if (auto failure = recorded_failure(tr_)) {
      set_transfer_status(tr_, TransferStatus::Failed);
      co_return Outcome::failure(*failure);
    }
    if (tr_.expected_size && downloaded != *tr_.expected_size) {
      std::string text = fmt::format("size mismatch: {} of {} bytes", downloaded, *tr_.expected_size);
      record_failure(tr_, text);
      set_transfer_status(tr_, TransferStatus::Failed);
      co_return Outcome::verification_failed(std::move(text));
    }
  } else {
    downloaded = committed_in(tr_.segments);
    total = tr_.segments.total_size;
    if (!all_rows_complete(tr_.segments)) {
      std::string text = recorded_failure(tr_).value_or("all workers stopped before completion");
      record_failure(tr_, text);
      set_transfer_status(tr_, TransferStatus::Failed);
      co_return Outcome::failure(std::move(text));
    }
    if (total != 0 && downloaded != total) {
      std::string text = fmt::format("size mismatch: {} of {} bytes", downloaded, total);
      record_failure(tr_, text);
      set_transfer_status(tr_, TransferStatus::Failed);
      co_return Outcome::verification_failed(std::move(text));
    }
  }
  co_return co_await verify_and_finalize(downloaded, total);
}

// Removes the state file for good: a later checkpoint cannot bring it back.
void retire_state_file(StateFileGuard& guard, const std::filesystem::path& state_path) {
  guard.finalize([&] {
    std::error_code ec;
    std::filesystem::remove(state_path, ec);
  });
}

// The move into place is a link and two unlinks, the kind of step the set-up
// takes on this thread; handing it to the pool costs two thread wake-ups, a
// good part of a small file's time. It runs here unless a checkpoint is
// writing (it then waits for that write on the pool, as every step that
// flushes does), and a failed move's flush and state write go to the pool.
Task<Result<std::filesystem::path>> Coordinator::finalize(FinalizeJob job) {
  auto guard = tr_.state_file;
  std::optional<Result<std::filesystem::path>> placed =
      guard->finalize_now([&] { return place_download(job); });
  try {
    if (placed && *placed) co_return std::move(*placed);
    if (placed) {
      // A named callable: g++ 12 mishandles non-trivial temporaries inside co_await.
      Outcome failure = placed->error();
      auto keep = [job = std::move(job), failure]() mutable { keep_for_resume(std::move(job), failure); };
      co_await run_blocking(std::move(keep));
      co_return failure;
    }
    auto whole = [guard, job = std::move(job)]() mutable -> Result<std::filesystem::path> {
      return guard->finalize([&] { return finalize_download(std::move(job)); });
    };
    Result<std::filesystem::path> moved = co_await run_blocking(std::move(whole));
    co_return moved;
  } catch (const std::exception& e) {
    co_return Outcome::verification_failed(fmt::format("finalize task failed: {}", e.what()));
  }
}

Task<Result<TransferSummary>> Coordinator::verify_and_finalize(std::uint64_t downloaded,
                                                               std::uint64_t total) {
  set_transfer_status(tr_, TransferStatus::Finishing);
  std::optional<ResumeState> state = tr_.resume_state;
  std::vector<SavedSegment> rows;
  if (!tr_.segments.stream.from_start()) rows = saved_segments(tr_.segments);
  const std::filesystem::path state_path = resume_state_path(tr_.dest);
  const std::optional<Hash> expected = state ? state->checksum : std::nullopt;

  if (tr_.segments.stream.from_start() || expected) {
    // A single stream's part file may hold stale bytes past the body's end.
    struct Check {
      Outcome error;            // Ok unless the step itself failed
      std::optional<Hash> got;  // the file's digest, where it is not the one expected
    };
    Check checked;
    try {
      // Runs on the pool with the part file borrowed: every worker has ended,
      // and the coordinator touches nothing until the job is done.
      auto check = [&]() -> Check {
        if (tr_.segments.stream.from_start()) {
          if (Status s = tr_.part_file.set_length(downloaded); !s) return {s.error(), std::nullopt};
        }
        if (!expected) return {};
        auto digest = hash_open_file(tr_.part_file.fd(), tr_.part_path, expected->algo);
        if (!digest) return {digest.error(), std::nullopt};
        if (*digest == expected->value) return {};
        return {Outcome(), Hash{expected->algo, std::move(*digest)}};
      };
      checked = co_await run_blocking(std::move(check));
    } catch (const std::exception& e) {
      checked.error =
          Outcome::verification_failed(fmt::format("verification task failed: {}", e.what()));
    }
    if (!checked.error.is_ok()) {
      record_failure(tr_, checked.error.text());
      set_transfer_status(tr_, TransferStatus::Failed);
      co_return checked.error;
    }
    if (checked.got) {
      // A mismatch is never resumed: the next run starts afresh. Bytes that
      // are not what was asked for are not left behind either: the part file
      // goes, while its name still holds the file written.
      auto guard = tr_.state_file;
      auto retire = [guard, state_path, part = tr_.part_path, fd = tr_.part_file.fd()] {
        retire_state_file(*guard, state_path);
        remove_name_of_open_file(part, fd);
      };
      co_await run_blocking(std::move(retire));
      std::string text = fmt::format("checksum mismatch: expected {}, got {}", format_hash(*expected),
                                     format_hash(*checked.got));
      record_failure(tr_, text);
      set_transfer_status(tr_, TransferStatus::Failed);
      co_return Outcome::verification_failed(std::move(text));
    }
  }

  FinalizeJob job{tr_.part_path,      tr_.dest,    state_path,      std::move(rows), std::move(state),
                  tr_.part_file.fd(), tr_.placing, tr_.server_name, tr_.name_number};
  Result<std::filesystem::path> moved = co_await finalize(std::move(job));
  if (!moved) co_return moved.error();
  tr_.downloaded = total;
  tr_.finished = true;
  set_transfer_status(tr_, TransferStatus::Completed);
  co_return TransferSummary{*moved, total, total};
}

}  // namespace

Task<Result<TransferSummary>> run_transfer(SharedTransferPtr t,
                                           std::shared_ptr<CommandChannel> commands) {
  Coordinator c(std::move(t), std::move(commands));
  co_return co_await c.run();
}

namespace {
Task<void> run_into(SharedTransferPtr t, std::shared_ptr<CommandChannel> commands,
                    std::shared_ptr<CoordinatorJoin> join) {
  join->result.emplace(co_await run_transfer(std::move(t), std::move(commands)));
}
}  // namespace

std::shared_ptr<CoordinatorJoin> start_coordinator(SharedTransferPtr t,
                                                   std::shared_ptr<CommandChannel> commands) {
  auto join = std::make_shared<CoordinatorJoin>(t->executor);
  Executor ex = t->executor;
  asio::co_spawn(ex, run_into(std::move(t), std::move(commands), join),
                 [join](std::exception_ptr e) {
                   if (e && !join->result) {
                     std::string text = "coordinator task failed";
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       text = fmt::format("coordinator task failed: {}", ex.what());
                     } catch (...) {
                     }
                     join->result.emplace(Outcome::failure(std::move(text)));
                   }
                   join->done.notify();
                 });
  return join;
}

}  // namespace korvel
