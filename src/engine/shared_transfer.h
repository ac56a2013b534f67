// The record one transfer's parties share for its whole life: set-up fills it,
// the coordinator, the connection workers, the checkpoints, the bandwidth wait
// and the download driver's progress ticks read and change it. Also the
// commands a running transfer accepts and the small operations on the record
// (status, failure text, progress snapshot, stop signal).
//
// Locks: the segment table, the status with its failure text, the speed
// sample, the resume-state copy and the last checkpoint instant each have
// their own mutex, held only for short sections that never wait. Only
// progress_snapshot nests them: status, then segments, then speed sample.
// The state-file writes have one more mutex (StateFileGuard) held on the
// blocking pool so that no checkpoint can write after finalize.
//
// Error conventions: nothing here fails; failures are recorded as texts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.h"
#include "engine/engine_client.h"
#include "engine/header_map.h"
#include "engine/limiter.h"
#include "engine/part_file.h"
#include "engine/progress.h"
#include "engine/resume_state.h"
#include "engine/segment_table.h"
#include "engine/uri_pool.h"
#include "platform/runtime.h"

namespace korvel {

// The time limits of a transfer. The defaults are the product's; tests pass
// shorter ones.
struct TransferLimits {
  std::chrono::nanoseconds stall_limit = std::chrono::seconds(30);     // no committed byte
  std::chrono::nanoseconds head_deadline = std::chrono::seconds(15);   // response head
  std::chrono::nanoseconds read_deadline = std::chrono::seconds(30);   // between body frames
  std::chrono::nanoseconds checkpoint_interval = std::chrono::seconds(2);
  std::chrono::nanoseconds busy_backoff_cap = std::chrono::seconds(30);  // 429/503 waits
};

// "transfer stalled: no committed bytes for {seconds}s"
std::string stall_message(std::chrono::nanoseconds limit);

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
// coordinator. Sending never waits: a full or closed channel refuses.
// Executor thread only.
class CommandChannel {
 public:
  explicit CommandChannel(Executor ex) : wake_(ex) {}
  bool try_send(TransferCommand command);
  std::optional<TransferCommand> try_receive();
  void close();
  bool closed() const { return closed_; }
  // Completes on the next send after the call.
  Task<void> wait() { return wake_.wait(); }

 private:
  std::deque<TransferCommand> queue_;
  bool closed_ = false;
  Notify wake_;
};

// Serialises state-file writes of one transfer and counts checkpoint writes
// in flight; once finalized, no checkpoint writes any more.
struct StateFileGuard {
  std::mutex mutex;               // held while a state write or finalize runs
  bool finalized = false;         // under `mutex`
  std::mutex count_mutex;
  std::condition_variable idle;
  std::uint32_t in_flight = 0;    // under `count_mutex`

  // Blocks until no checkpoint write is queued or running (blocking threads only).
  void wait_idle();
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

  Executor executor;
  HeaderMap headers;                    // the request's extra headers
  std::vector<std::string> cookie_hosts;
  std::filesystem::path part_path;
  std::filesystem::path dest;
  std::string request_url;              // whose origin alone receives credentials
  std::optional<std::string> cookie;
  std::shared_ptr<UriPool> uri_pool;
  EngineClientPtr client;
  WatchedFlag pause_flag;
  WatchedFlag stop_flag;

  std::mutex segments_mutex;
  SegmentTable segments;

  std::atomic<std::uint64_t> downloaded{0};

  std::mutex status_mutex;
  std::optional<std::string> failure;
  TransferStatus status = TransferStatus::Running;

  std::mutex speed_mutex;
  SpeedSample speed_sample;

  BandwidthLimiter limiter;
  Notify limiter_changed;               // woken by every effective rate change

  std::atomic<SteadyTime::rep> last_progress;  // steady clock ticks of the last commit
  PartFile part_file;

  std::mutex resume_mutex;
  std::optional<ResumeState> resume_state;

  std::mutex checkpoint_mutex;
  SteadyTime last_checkpoint;
  std::shared_ptr<StateFileGuard> state_file = std::make_shared<StateFileGuard>();
  // Write-behind: bytes written since the last write-back was started, and
  // whether one is running on the blocking pool.
  std::atomic<std::uint64_t> unwritten_bytes{0};
  std::shared_ptr<std::atomic<bool>> writeback_running = std::make_shared<std::atomic<bool>>(false);

  std::uint32_t connections = 1;
  bool single_stream = false;           // one stream from set-up on; never changes
  std::optional<std::uint64_t> expected_size;  // a single stream's size, when known
  std::atomic<bool> finished{false};
  TransferLimits limits;

  // Workers waiting on the limiter or backing off a busy server: the stall
  // rule does not count that time.
  std::atomic<std::uint32_t> exempt_waits{0};
  // Raised by every recycle; a worker started by one opens a new connection.
  std::atomic<std::uint64_t> recycle_epoch{0};

  void touch_progress(SteadyTime now) {
    last_progress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  SteadyTime progress_at() const {
    return SteadyTime(SteadyTime::duration(last_progress.load(std::memory_order_relaxed)));
  }
};

using SharedTransferPtr = std::shared_ptr<SharedTransfer>;

void set_transfer_status(SharedTransfer& t, TransferStatus status);
TransferStatus transfer_status(SharedTransfer& t);
// Replaces the failure text (the last call wins); the status is not touched.
void record_failure(SharedTransfer& t, std::string text);
std::optional<std::string> recorded_failure(SharedTransfer& t);
// Sum over the rows of committed - start, under the segment-table lock.
std::uint64_t committed_bytes(SharedTransfer& t);
// The checksum of the transfer's resume-state copy, if any.
std::optional<Hash> saved_checksum(SharedTransfer& t);
// Stores true in the stop flag and wakes every worker that waits on it.
void signal_stop(SharedTransfer& t);
// Interrupted "download cancelled".
Outcome cancelled_error();
// The progress record of this moment (see ProgressSnapshot).
ProgressSnapshot progress_snapshot(SharedTransfer& t, SteadyTime now = std::chrono::steady_clock::now());

// RAII count of a wait the stall rule must not count.
class ExemptWait {
 public:
  explicit ExemptWait(SharedTransfer& t) : t_(t) { t_.exempt_waits.fetch_add(1); }
  ~ExemptWait() { t_.exempt_waits.fetch_sub(1); }
  ExemptWait(const ExemptWait&) = delete;
  ExemptWait& operator=(const ExemptWait&) = delete;

 private:
  SharedTransfer& t_;
};

}  // namespace korvel
