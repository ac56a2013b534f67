// The segment worker's own declarations, shared by the files it is written
// in (segment_worker.h describes what it does; nothing else includes this):
//
// - segment_worker.cpp: the loop, one request per pass, its deadlines, its
//   bandwidth wait and the move each answer's end leads to;
// - worker_head.cpp: the request's headers and the checks of the answer's
//   head (version, coding, Content-Range) before a byte of its body is taken;
// - worker_body.cpp: the body chunks, written straight into the part file;
// - worker_plain.cpp: answers without worth, the budget they spend and the
//   fall back to one plain stream;
// - worker_refusal.cpp: failed requests and refusing statuses.
//
// Error conventions: as segment_worker.h. A request step ends as one
// RequestEnd value; only next_move turns it into a WorkerOutcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/engine_client.h"
#include "engine/limiter.h"
#include "engine/segment_table.h"
#include "engine/segment_worker.h"

namespace korvel::worker {

// How one request of a worker ended: the one value its request step returns.
enum class RequestEndKind : std::uint8_t {
  SegmentDone,    // a commit completed the row; `offset` is the committed end
  RowLost,        // the row is gone (released, or the table fell back to one stream)
  Cut,            // the worker gave the answer up at its row's end or the answer's
  BodyEnded,      // the answer's body ended by itself
  StreamEnded,    // the body of a one-stream transfer ended; `offset` is the file's length
  WriteFailed,    // the part file refused a write; `error` is the I/O error
  Fatal,          // the transfer cannot go on; `error` says why
  RequestFailed,  // no usable answer (client error, head deadline, bad range, invalid header)
  BodyFailed,     // the body broke off after its head was taken
  ReadTimeout,    // no body frame within the read deadline
  RangesIgnored,  // a 200 answer that cannot become the single stream
  Poor,           // the answer ended, or broke off, having brought little while the row
                  // wants more; `offset`: its new bytes, `error`: why it ended
  Refused,        // any other status; `head` is the answer's
  TurnedAway,     // a head without a body byte while the same server delivers on
                  // another connection: it serves fewer bodies at once than asked
  UriRejected,    // a mirror serving another file, or a URL answering ranges whole while
                  // another may serve them, dropped; the row is asked for elsewhere
  Aborted,        // the worker's task was cancelled while the request was under way
};

// Why a mirror is dropped (the reason of its report).
inline constexpr std::string_view kMirrorLengthText = "states another length of the file";
inline constexpr std::string_view kMirrorVersionText = "names another version of the file";

struct RequestEnd {
  RequestEndKind kind = RequestEndKind::BodyEnded;
  std::uint64_t offset = 0;
  Outcome error;
  HttpHead head;

  static RequestEnd of(RequestEndKind k, std::uint64_t offset = 0) { return {k, offset, {}, {}}; }
  static RequestEnd failed(RequestEndKind k, Outcome e) { return {k, 0, std::move(e), {}}; }
  static RequestEnd refused(HttpHead head) {
    return {RequestEndKind::Refused, 0, {}, std::move(head)};
  }
};

// Why the watch of a request gave its answer up. RowGone: the row was handed
// to another worker while the head was awaited.
enum class Deadline : std::uint8_t { Head, Read, RowGone };

// One request in flight: what the head and body callbacks and the deadline
// watch share while its answer streams.
struct Exchange {
  std::string uri;
  std::uint64_t range_end = 0;                // last byte asked for
  std::uint64_t answer_last = kUnknownTotal;  // last file offset the answer carries
  SteadyTime started;
  SteadyTime last_frame;
  std::uint64_t skip = 0;    // body bytes before the position (a single stream asked again)
  bool head_came = false;    // a head came (taken or not)
  bool accepted = false;     // the head was taken
  std::uint64_t new_bytes = 0;  // committed by this answer
  SteadyTime first_new_byte;
  bool worthwhile = false;      // worth its request (see retry_pacing.h)
  bool leading = false;      // a 200 from the first byte streaming the first row only
  bool if_range = false;     // the request carried If-Range
  std::uint32_t generation = 0;  // the table's generation when it was sent
  // A reservation already charged to the limiter, waiting for its bytes to
  // come again after the pause.
  std::uint64_t granted = 0;
  bool paused_for_limiter = false;
  DebtTicket ticket;
  // Set by a callback that ended the answer itself; it outranks whatever the
  // client then reports.
  std::optional<RequestEnd> end;
  // Set by the watch that gave the answer up.
  std::optional<Deadline> deadline;
};

// How an answer's head stands to the transfer's version of the file.
enum class HeadVersion : std::uint8_t {
  Same,
  Other,
  WrongLength,  // another length under the version's own ETag: the server contradicts itself
};

class Worker {
 public:
  Worker(SharedTransferPtr t, std::uint32_t id, AcquiredSegment seg, bool fresh,
         std::optional<std::uint32_t> replaces);

  Task<WorkerOutcome> run();

 private:
  // The part of a body chunk that lies within the answer, past the bytes to skip.
  struct Piece {
    const char* data = nullptr;
    std::size_t len = 0;         // 0: the answer has nothing more for this worker
    std::size_t skipped = 0;     // bytes of the chunk before the position
    bool beyond_answer = false;  // the chunk runs on past the answer's last byte
  };
  // What the reservation stage allows for a piece.
  struct Grant {
    std::uint64_t bytes = 0;  // to write now; 0 without `pause`: the answer is over
    bool pause = false;       // wait for bandwidth; the same chunk comes again
  };

  // segment_worker.cpp
  std::optional<std::uint64_t> held_row_end();
  Task<RequestEnd> request(std::uint64_t row_end);
  Task<std::optional<std::variant<Result<EngineResponse>, Deadline>>> send(HeaderMap headers);
  std::optional<SteadyTime> watch();
  void start_bandwidth_wait();
  Task<void> wait_for_bandwidth();
  SteadyTime head_deadline();
  std::optional<SteadyTime> request_sent() const;
  RequestEnd how_it_ended(std::variant<Result<EngineResponse>, Deadline> sent);
  Task<std::optional<WorkerOutcome>> next_move(RequestEnd end);
  Task<bool> wait_turn(SteadyTime not_before);
  void note_answer_complete();

  // worker_head.cpp
  std::optional<HeaderMap> request_headers();
  HeadAction on_head(const HttpHead& head);
  std::optional<HeadAction> check_range_head(const HttpHead& head, bool other);
  std::optional<HeadAction> check_whole_head(const HttpHead& head, bool other);
  HeadAction take_head();
  bool take_over_row();
  HeadAction start_over(const HttpHead& head);
  HeadVersion head_version(const HttpHead& head) const;
  RequestEnd wrong_length(const HttpHead& head) const;
  std::optional<RequestEnd> reject_mirror(const HttpHead& head, HeadVersion version);
  bool ranges_ignored_here();
  bool leads_the_file();
  void lead_on_alone();
  std::string version_difference(const HttpHead& head) const;
  std::optional<std::uint64_t> known_size() const;  // the file's length, when known
  std::optional<std::string> coding_problem(const HttpHead& head) const;
  HeadAction stop_answer(RequestEnd end);

  // worker_body.cpp
  std::size_t on_body(const char* data, std::size_t n);
  Piece clip_to_answer(const char* data, std::size_t n) const;
  Grant reserve_and_charge(std::size_t len);
  bool write_piece(const char* data, std::uint64_t k);
  CommitResult commit_and_checkpoint(std::string_view bytes, SteadyTime now);
  std::size_t after_commit(const CommitResult& c, std::uint64_t k, const Piece& piece,
                           std::size_t n);
  std::size_t end_answer(RequestEnd end);
  void note_link_round_trip(SteadyTime now);
  void drop_grant();

  // worker_plain.cpp
  RequestEnd judged(RequestEnd end);
  bool row_wants_bytes();
  std::optional<WorkerOutcome> spend_budget(std::string_view cause, std::uint64_t new_bytes);
  bool go_plain();

  // worker_refusal.cpp
  Task<std::optional<WorkerOutcome>> on_failed_request(Outcome error);
  Task<std::optional<WorkerOutcome>> on_status(const HttpHead& head);
  std::optional<WorkerOutcome> shelve_if_others_deliver(const HttpHead* head = nullptr);
  WorkerOutcome refuse(const HttpHead* head, std::uint32_t served = 0);
  std::optional<WorkerOutcome> ration_or_refuse(const HttpHead* head, std::uint32_t served);
  bool ration_uri(const HttpHead* head, std::uint32_t served);
  bool plain_stream_ends_sooner();
  WorkerOutcome uri_failed(long status);
  bool alone_on_the_uri();
  // Whether a connection to another URI than this request's delivered lately.
  bool another_uri_delivers();
  // Whether another connection to this request's server (its URI's origin)
  // delivered lately.
  bool server_delivers_elsewhere();
  // Other connections to this request's server whose answers brought bytes
  // within their window: those it serves now, before any has delivered
  // enough to count as delivering.
  std::uint32_t served_elsewhere();
  // A fault of this request's URI (uri_pool.h) when another URI delivers;
  // whether it was one.
  bool note_uri_fault();
  bool rest_busy_uri(const HttpHead& head);
  // A replacement answered busy by another URI than its connection's: the
  // pool caps or rests that URI, as after any busy answer.
  void note_replacement_busy(const RequestEnd& end);

  SharedTransferPtr t_;
  SharedTransfer& tr_;
  const std::uint32_t id_;
  std::uint64_t position_;
  std::uint64_t resumed_bytes_;  // 0 again once the transfer starts over
  bool fresh_connection_;
  std::optional<std::uint32_t> replaces_;  // a replacement's worker, until it takes over
  // This worker carries the transfer's one stream: the stream mode said so
  // when it started, or its own answer turned the transfer into one stream.
  bool single_stream_;
  // A 206 of another version came: the next request asks for the whole file,
  // and its 200 starts the transfer over.
  bool whole_file_wanted_ = false;
  // The budget's text when its end made this worker the plain stream.
  std::optional<std::string> floor_cause_;
  // The total a 206 of this worker stated in place of the file's length.
  std::optional<std::uint64_t> other_total_;
  // The URI this worker tries again, and when, after a fault of it (uri_pool.h).
  struct Trial {
    std::string uri;
    SteadyTime at;
  };
  std::optional<Trial> trial_;
  std::uint32_t request_failures_ = 0;
  std::uint32_t read_timeouts_ = 0;
  HttpTransfer http_;
  // The bandwidth wait of a paused answer runs beside the transfer's wait;
  // its end cancels alarm_, which the request's end waits on.
  bool bandwidth_wait_ = false;
  asio::cancellation_signal bandwidth_cancel_;
  asio::steady_timer alarm_;
  Exchange x_;
};

// A header's text, when the head has it.
std::optional<std::string> header_text(const HttpHead& head, std::string_view name);

}  // namespace korvel::worker
