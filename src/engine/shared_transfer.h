// The record one transfer's parties share for its whole life: set-up fills it,
// the coordinator, the connection workers, the checkpoints, the bandwidth wait
// and the download driver's progress ticks read and change it. Also the
// commands a running transfer accepts and the small operations on the record
// (status, failure text, progress snapshot, stop signal).
//
// Who owns what. Every party above is a task on the transfer's one executor
// thread, so the record belongs to that thread: its fields take no lock and
// no atomic (two exceptions below), and a task sees them change only across
// its own waits. Three kinds of field:
//   - fixed by set-up before the coordinator starts, read-only afterwards;
//   - the executor's: changed only on the executor thread;
//   - crossing to the blocking pool: `state_file` (StateFileGuard, the one
//     lock of the record) and `writeback_running`. Every other pool job works
//     on copies made on the executor (checkpoint rows and state, a duplicate
//     of the part file's descriptor), except the coordinator's verification,
//     and the final move, which borrow `part_file` and `part_path` while they
//     await their jobs and no worker is left.
// The limiter and the URI pool are classes of their own that keep their own
// locks; here only the executor thread calls them.
//
// Error conventions: nothing here fails; failures are recorded as texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/outcome.h"
#include "engine/engine_client.h"
#include "engine/header_map.h"
#include "engine/limiter.h"
#include "engine/part_file.h"
#include "engine/progress.h"
#include "engine/resume_state.h"
#include "engine/retry_pacing.h"
#include "engine/rolling_recycle.h"
#include "engine/segment_table.h"
#include "engine/uri_pool.h"
#include "engine/worker_activity.h"
#include "platform/clock.h"
#include "platform/runtime.h"

namespace korvel {

// The time limits of a transfer. The defaults are the product's; tests pass
// shorter ones.
struct TransferLimits {
  std::chrono::nanoseconds stall_limit = std::chrono::seconds(30);     // no committed byte
  std::chrono::nanoseconds head_deadline = std::chrono::seconds(15);   // response head
  std::chrono::nanoseconds read_deadline = std::chrono::seconds(30);   // between body frames
  std::chrono::nanoseconds checkpoint_interval = std::chrono::seconds(2);
  // 429/503: the longest wait, and the longest a worker waits out one busy spell.
  std::chrono::nanoseconds busy_backoff_cap = kBusyWaitLimit;
};

// The stall clock starts again once the bytes committed since it last did
// reach this rate over the stall limit (stall_floor_bytes): a body that drips
// a byte every few seconds is a stall, an honest server sending a few dozen
// bytes a second is not.
inline constexpr std::uint64_t kStallFloorBytesPerSecond = 8;
std::uint64_t stall_floor_bytes(std::chrono::nanoseconds stall_limit);

// "transfer stalled: no committed bytes for {seconds}s", or, when some (fewer
// than the floor) came, "transfer stalled: only {n} committed bytes in {seconds}s".
std::string stall_message(std::chrono::nanoseconds limit, std::uint64_t committed = 0);

enum class TransferCommandKind : std::uint8_t { Recycle, Pause, Resume, Cancel, SetRate };

struct TransferCommand {
  TransferCommandKind kind = TransferCommandKind::Recycle;
  std::optional<std::uint64_t> rate;  // SetRate only; absent or 0: no limit

  static TransferCommand recycle() { return {TransferCommandKind::Recycle, {}}; }
  static TransferCommand pause() { return {TransferCommandKind::Pause, {}}; }
  static TransferCommand resume() { return {TransferCommandKind::Resume, {}}; }
  static TransferCommand cancel() { return {TransferCommandKind::Cancel, {}}; }
  static TransferCommand set_rate(std::optional<std::uint64_t> r) {
    return {TransferCommandKind::SetRate, r};
  }
};

inline constexpr std::size_t kCommandCapacity = 16;

// The bounded command channel (room for 16) between the driver and the
// coordinator. Sending never waits: a full or closed channel refuses; a
// command sent wakes the coordinator (`wake`). Executor thread only.
class CommandChannel {
 public:
  explicit CommandChannel(std::shared_ptr<Wakeup> wake) : wake_(std::move(wake)) {}
  bool try_send(TransferCommand command);
  std::optional<TransferCommand> try_receive();
  void close();
  bool closed() const { return closed_; }

 private:
  std::deque<TransferCommand> queue_;
  bool closed_ = false;
  std::shared_ptr<Wakeup> wake_;
};

// Where the blocking pool and the executor meet over the state file. The
// checkpoints' writes and the last write of finalize run on pool threads and
// never overlap; once finalized, no checkpoint writes any more (a checkpoint
// still queued then would bring a removed state file back). Each write names
// the segment table's generation its rows were copied from; once a write of
// a later generation ran (the transfer started over for a new version of the
// file), an older one still queued is dropped, so the old version's rows and
// validators never come back over the new version's record.
// A failed write leaves the state file as it was, which is sound while that
// file is of the same generation (it claims fewer bytes than are on disk).
// One of an older generation, whose rows the new version's bytes overwrite,
// is removed when the new generation's write fails: a later run then starts
// afresh instead of resuming the old version's rows. The first failure is
// kept for the transfer to report once (take_unreported_failure).
// The lock is held across a flush and a file write, so only pool threads wait
// for it, and set-up for its first checkpoint, before any pool job exists; the
// executor's finalize only tries it (finalize_now) and never waits.
class StateFileGuard {
 public:
  // Runs `write` (returning a Status) unless the transfer is finalized or a
  // write of a later generation already ran; returns whether it ran.
  template <class F>
  bool write_unless_finalized(std::uint32_t generation, const std::filesystem::path& state_path,
                              F&& write) {
    std::lock_guard lock(mutex_);
    if (finalized_ || generation < written_generation_) return false;
    written_generation_ = generation;
    settle(generation, state_path, std::forward<F>(write)());
    return true;
  }
  // A checkpoint that could not even start (its copy of the part file's
  // descriptor failed) counts as a failed write of its generation.
  void note_failed_write(std::uint32_t generation, const std::filesystem::path& state_path,
                         const Outcome& error);
  // Marks the transfer finalized and runs `last`, after any write in progress.
  template <class F>
  decltype(auto) finalize(F&& last) {
    std::lock_guard lock(mutex_);
    finalized_ = true;
    return std::forward<F>(last)();
  }
  // As finalize, but only when no write is in progress, and at once: nothing
  // when a write holds the guard (`last` did not run).
  template <class F>
  auto finalize_now(F&& last) -> std::optional<decltype(std::forward<F>(last)())> {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    finalized_ = true;
    return std::forward<F>(last)();
  }
  // The text of the first failed write, once per transfer; later calls, and
  // calls before any write failed, give nothing.
  std::optional<std::string> take_unreported_failure();

 private:
  void settle(std::uint32_t generation, const std::filesystem::path& state_path, const Status& written);

  std::mutex mutex_;
  bool finalized_ = false;                // under `mutex_`
  std::uint32_t written_generation_ = 0;  // under `mutex_`
  std::uint32_t saved_generation_ = 0;    // of the state file on disk; under `mutex_`
  // The first failed write, under a lock of its own: the executor asks for it
  // at every progress tick and must not wait out a write's flush.
  std::mutex failure_mutex_;
  std::optional<std::string> failure_;  // under `failure_mutex_`
  bool failure_taken_ = false;          // under `failure_mutex_`
};

struct SpeedSample {
  std::uint64_t bytes = 0;
  std::uint64_t speed = 0;
  SteadyTime at;
};

struct SharedTransfer {
  SharedTransfer(Executor ex, std::uint64_t rate_limit);
  SharedTransfer(const SharedTransfer&) = delete;
  SharedTransfer& operator=(const SharedTransfer&) = delete;

  // Fixed by set-up.
  Executor executor;
  HeaderMap headers;                    // the request's extra headers
  std::vector<std::string> cookie_hosts;
  std::filesystem::path part_path;
  std::filesystem::path dest;
  std::filesystem::path state_path;     // the resume-state file beside dest
  Placing placing = Placing::Replace;   // KeepExisting: dest's name came from the server
  std::filesystem::path server_name;    // KeepExisting: the name dest numbers
  unsigned name_number = 0;             // dest is server_name numbered so (0: itself)
  std::string request_url;              // whose origin alone receives credentials
  std::optional<std::string> cookie;
  // Never null: a transfer not set up yet has a pool of no URL (all failed).
  std::shared_ptr<UriPool> uri_pool = std::make_shared<UriPool>(std::vector<std::string>{});
  EngineClientPtr client;
  std::uint32_t connections = 1;
  std::optional<Hash> user_checksum;    // the digest the user gave; outlives a restart
  std::string content_coding;           // the probe's (content_coding_of); every answer's must match
  bool size_from_range = false;         // the probe's size was a ranged answer's total
  TransferLimits limits;

  // The executor's.
  // A single stream's size, when known; a restart for a new version sets it.
  std::optional<std::uint64_t> expected_size;
  WatchedFlag pause_flag;
  WatchedFlag stop_flag;
  SegmentTable segments;
  std::uint64_t downloaded = 0;         // committed bytes
  TransferStatus status = TransferStatus::Running;
  std::optional<std::string> failure;
  SpeedSample speed_sample;
  std::uint64_t best_speed = 0;         // the best speed_sample so far
  BandwidthLimiter limiter;
  Notify limiter_changed;               // woken by every effective rate change
  SteadyTime last_progress;             // the stall clock's start (note_commit)
  std::uint64_t bytes_since_progress = 0;  // committed since `last_progress`
  PartFile part_file;                   // written by the workers at their offsets
  // Copied by every checkpoint. Its `validators` and `version_texts` (the
  // ETag and Last-Modified texts of the answer that gave the transfer its
  // version: the probe's, or the one it started over with, kept even when
  // they cannot serve as validators) are what later answers are checked by.
  std::optional<ResumeState> resume_state;
  SteadyTime last_checkpoint;
  std::uint64_t unwritten_bytes = 0;    // written since the last write-back started
  bool finished = false;
  // Workers waiting on the limiter or backing off a busy server: the stall
  // rule does not count that time.
  std::uint32_t exempt_waits = 0;
  // Raised by every recycle; a worker started by one opens a new connection.
  std::uint64_t recycle_epoch = 0;
  // The recycle under way, the coordinator's to run; while it is active a
  // new Recycle replaces nothing.
  RollingRecycle recycling;
  // Pauses, busy waits, the budget of answers without worth and the cap on
  // connections; recycles and restarted workers keep them.
  RetryPacing pacing;
  // What each worker id is doing, indexed by id (see worker_activity).
  std::vector<WorkerActivity> activity;
  // The servers (origins) whose last answer closed its connection
  // (note_connection_kept).
  std::vector<std::string> closing_servers;
  // The receive round trip a delivering connection measured last, and when:
  // how long a new request's first byte waits behind the link's queue.
  std::chrono::microseconds link_round_trip{0};
  SteadyTime link_round_trip_at{};
  // The committed count at the coordinator's last ticks, oldest first (at
  // most kLinkTicks): what the transfer went lately, and goes now.
  std::deque<std::pair<SteadyTime, std::uint64_t>> link_ticks;
  // The last verdict on a replacement (replacement_paid), and when: a fresh
  // connection that brought more shows connections held to their own rates,
  // not by a full link; one that brought no more, a link that is full.
  struct Verdict {
    SteadyTime at;
    bool paid = false;
  };
  std::optional<Verdict> last_verdict;
  // Rows a replacement took over from a connection (from, to), for the
  // coordinator to close that connection.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> handovers;
  // The coordinator's one wait: a handover, a command sent and a worker's end
  // wake it.
  std::shared_ptr<Wakeup> coordinator_wake;

  // Crossing to the blocking pool.
  std::shared_ptr<StateFileGuard> state_file = std::make_shared<StateFileGuard>();
  // Set while a write-back of the part file runs on the pool; the job clears it.
  std::shared_ptr<std::atomic<bool>> writeback_running = std::make_shared<std::atomic<bool>>(false);
};

using SharedTransferPtr = std::shared_ptr<SharedTransfer>;

void set_transfer_status(SharedTransfer& t, TransferStatus status);
TransferStatus transfer_status(const SharedTransfer& t);
// Replaces the failure text (the last call wins); the status is not touched.
void record_failure(SharedTransfer& t, std::string text);
std::optional<std::string> recorded_failure(const SharedTransfer& t);
// Sum over the rows of committed - start.
std::uint64_t committed_bytes(const SharedTransfer& t);
// The checksum of the transfer's resume-state copy, if any.
std::optional<Hash> saved_checksum(const SharedTransfer& t);
// A commit of `added` new bytes: the stall clock starts again once the
// floor's bytes have been committed since it last did.
void note_commit(SharedTransfer& t, std::uint64_t added, SteadyTime now);
// Stores true in the stop flag and wakes every worker that waits on it.
void signal_stop(SharedTransfer& t);
// Interrupted "download cancelled".
Outcome cancelled_error();
// The progress record of this moment (see ProgressSnapshot); moves the speed
// window on when at least 0.1 s has passed since its last sample.
ProgressSnapshot progress_snapshot(SharedTransfer& t, SteadyTime now = real_clock()->steady_now());

// A version of the file as the answer that brought it describes it.
struct NewVersion {
  std::optional<std::uint64_t> size;  // always known for a ranged transfer
  Validators validators;
  std::string url;             // the URL that answered
  std::optional<Hash> digest;  // the digest that answer advertised
  Validators texts;            // its ETag and Last-Modified texts as sent
};

// The file changed on the server: the transfer starts over as one stream of
// the new version, which the worker `worker_id` receives. The table becomes
// one row [0, size) with nothing committed (of unknown end for a transfer
// that was one stream from set-up), `downloaded` and the speed sample go back
// to 0, the part file takes the new length (a single stream's grows from 0)
// and the resume-state copy the new validators, texts, final URL and size. The
// expected checksum becomes the user's, or else the new answer's digest, or
// none: the old version's digest says nothing about the new one. Fails only
// with the part file's error.
Status start_over_as_one_stream(SharedTransfer& t, std::uint32_t worker_id, NewVersion version,
                                SteadyTime now);

// Worker `id`'s record (made on first use).
WorkerActivity& worker_activity(SharedTransfer& t, std::uint32_t id);
// Worker `id` committed `bytes` new bytes of its answer: its record and the
// speed of its answer's URL take them.
void note_delivered(SharedTransfer& t, std::uint32_t id, std::uint64_t bytes, SteadyTime now);
// The coordinator's ticks kept by note_link_tick.
inline constexpr std::size_t kLinkTicks = 9;
// A tick of the coordinator at `now`: the committed count is kept beside
// those of the last ticks. A pause, or a count that went back (the transfer
// started over), forgets them.
void note_link_tick(SharedTransfer& t, SteadyTime now);
// The transfer's total over its last two link ticks (nullopt with fewer
// than three kept): what the link carried lately, a dip of a moment smoothed.
std::optional<double> link_total_lately(const SharedTransfer& t);
// The transfer's rate from each of its link ticks to the next, oldest first.
std::vector<double> link_tick_rates(const SharedTransfer& t);
// A replacement worker `to`, which asked for the row of worker `from` at
// `position`, got its head: the row passes to it (hand_over_segment) and the
// handover is recorded for the coordinator. Returns the row's committed
// offset, or nullopt when `from` no longer holds that row.
std::optional<std::uint64_t> hand_over_row(SharedTransfer& t, std::uint32_t from, std::uint32_t to,
                                           std::uint64_t position);
// Whether a worker other than `id` has a request out (awaiting its head or
// streaming its answer).
bool others_at_work(const SharedTransfer& t, std::uint32_t id);
// Whether a worker other than `id` has a request out and has delivered
// within the delivering window (retry_pacing.h): ranges pay on it now.
bool others_delivering(const SharedTransfer& t, std::uint32_t id, SteadyTime now);
// Whether worker `id`'s request, still waiting for its head, was overtaken:
// a request sent after it on another connection already has its head, so the
// server serves others first and leaves this one in its queue. Heads that are
// only late, as behind the full queue of a slow link, come in the order their
// requests were sent: asking again elsewhere brings nothing sooner.
bool overtaken(const SharedTransfer& t, std::uint32_t id);
// Records whether the answer of `url` whose head came keeps its connection
// open: a head with "Connection: close" does not.
void note_connection_kept(SharedTransfer& t, std::string_view url, const HttpHead& head);
// Whether the server of `url` closes its connections after each answer
// (its last answer said so): every request to it goes on a new connection,
// which waits behind those already in its queue. A head late in that queue
// comes in its turn; asking for its row again brings it no sooner.
bool server_closes_connections(const SharedTransfer& t, std::string_view url);
// Lets go of a row with nothing committed whose holder has waited for a head
// longer than `waited` and was overtaken (a request the server leaves in its
// queue), or of a
// row whose holder waits out a busy server's wait, so that worker `taker` may
// take it (not a row waiting in the queue of a server that closes its
// connections: the taker would ask for it behind its first request);
// the holder gives the request up within a second (its watch sees
// the row gone), or ends after its wait. Returns whether a row was let go.
bool release_unanswered_row(SharedTransfer& t, std::uint32_t taker, std::chrono::nanoseconds waited,
                            SteadyTime now);

// RAII count of a wait the stall rule must not count.
class ExemptWait {
 public:
  explicit ExemptWait(SharedTransfer& t) : t_(t) { ++t_.exempt_waits; }
  ~ExemptWait() { --t_.exempt_waits; }
  ExemptWait(const ExemptWait&) = delete;
  ExemptWait& operator=(const ExemptWait&) = delete;

 private:
  SharedTransfer& t_;
};

}  // namespace korvel
