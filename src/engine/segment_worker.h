// The connection worker of a transfer: one task with one libcurl easy handle
// (one TCP connection, kept alive between its requests) that asks the server
// for the rest of its segment with ranged GETs and writes every body chunk
// from libcurl's own buffer straight into the part file at its offset, from
// inside the write callback: no copy, no coroutine switch per chunk. The
// transfer's own wait watches the head and read deadlines
// (HttpTransfer::on_watch). Only a bandwidth debt pauses the handle; a
// companion coroutine then waits for the limiter and resumes it.
//
// Each pass of the worker's loop is one request, a step that returns how its
// answer ended as one value (the row completed, the row lost, the answer cut
// at the row's end, a failed request, a refusing status, ...); the loop turns
// that value into its next move. The write callback runs in stages: clip the
// chunk to the answer, reserve its bytes and charge the limiter, write,
// commit and let a checkpoint start.
//
// A worker never releases its own row and never starts another worker; it
// returns a WorkerOutcome and the coordinator decides what follows. The one
// exception: an answer of another version of the file than the transfer's
// (a 200 to If-Range, or a head that versions.h calls another version, or
// that states another length) says the file changed on the server. No byte
// of it is taken; its worker starts the whole transfer over as one stream of
// the new version, from a 200 (asked for when the answer was a 206). That
// happens once; answers to requests sent before it are dropped.
//
// An answer that ends having brought nothing or little while the worker's row
// still wants bytes, a failed request and a failed run each make the worker's
// next request wait (the growing pause of retry_pacing.h, taken at the loop
// head, so a worker started again keeps it); the answers also count toward
// the transfer's budget, whose end fails it. A busy answer (429, 503) waits
// what the server asks, within the busy limit, at the same place.
//
// Error conventions: failures are WorkerOutcome::Failed with the Outcome to
// report (a Failure with the message text, Interrupted when stopped, Io for a
// local write error). `fatal` ones end the transfer: a local write error, a
// changed file the transfer cannot follow, the budget of answers without worth
// spent. An aborted worker (its task cancelled) writes nothing more and ends
// with WorkerOutcome::Aborted at the wait the abort cancels (for its answer,
// its turn or bandwidth) or before its next one, without an exception: a
// recycle aborts the connection whose row was handed over, and a throw would
// page in the unwinder's tables and code for that alone. One aborted while
// the transfer is paused ends as its wait for the pause throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "engine/segment_table.h"
#include "engine/shared_transfer.h"
#include "platform/curl_multi.h"
#include "platform/runtime.h"

namespace korvel {

enum class WorkerOutcomeKind : std::uint8_t { Done, Yielded, StreamEnded, Failed, Aborted };

struct WorkerOutcome {
  WorkerOutcomeKind kind = WorkerOutcomeKind::Yielded;
  std::uint64_t offset = 0;     // Done: the segment's end; StreamEnded: the file's length
  Outcome error;                // Failed only
  bool fatal = false;           // Failed: the transfer cannot go on

  static WorkerOutcome done(std::uint64_t end) { return {WorkerOutcomeKind::Done, end, {}, false}; }
  static WorkerOutcome yielded() { return {WorkerOutcomeKind::Yielded, 0, {}, false}; }
  static WorkerOutcome stream_ended(std::uint64_t n) {
    return {WorkerOutcomeKind::StreamEnded, n, {}, false};
  }
  static WorkerOutcome failed(Outcome e, bool fatal = false) {
    return {WorkerOutcomeKind::Failed, 0, std::move(e), fatal};
  }
  static WorkerOutcome aborted() { return {WorkerOutcomeKind::Aborted, 0, {}, false}; }
};

// libcurl's receive buffer per connection: one socket read takes at most this
// much. A loopback read rarely returns more than 64 KiB, and 16 connections of
// larger buffers cost a megabyte of memory for nothing.
inline constexpr long kReceiveBufferSize = 64 * 1024;
// Fixed texts of the failures a worker ends the transfer with.
inline constexpr std::string_view kFileChangedAgainText =
    "file changed on the server again after the transfer restarted for its new version";
inline constexpr std::string_view kNewVersionWithoutLengthText =
    "file changed on the server and its new version came without Content-Length";
// The worker body. `fresh_connection`: the first request opens a new
// connection (a recycle must not reuse a cached one). `replaces`: the worker
// is a recycle's replacement for that worker id: its one request asks for
// that worker's row from what it has committed, preferably from another URI,
// and takes the row over once the head comes (hand_over_row), the bytes
// committed meanwhile skipped; without a head the worker ends Yielded.
Task<WorkerOutcome> segment_worker(SharedTransferPtr t, std::uint32_t worker_id,
                                   AcquiredSegment segment, bool fresh_connection,
                                   std::optional<std::uint32_t> replaces = std::nullopt);

struct ContentRange;

// Checks a 206 answer's Content-Range ("bytes a-b/len"): `a` must be
// `expected_start`, b at most `last_allowed`, len the known total (or "*"),
// and the body must not be multipart. Returns why not, or nullopt (and the
// range in `*fitting` when given).
std::optional<std::string> content_range_problem(const HttpHead& head,
                                                 std::uint64_t expected_start,
                                                 std::uint64_t last_allowed,
                                                 std::optional<std::uint64_t> total,
                                                 ContentRange* fitting = nullptr);

}  // namespace korvel
