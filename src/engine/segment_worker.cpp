#include "engine/segment_worker.h"

#include <algorithm>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/text.h"
#include "core/url_helpers.h"
#include "engine/bandwidth_wait.h"
#include "engine/checkpoint.h"
#include "engine/checksum.h"
#include "engine/content_range.h"
#include "engine/engine_client.h"
#include "engine/probe.h"
#include "engine/request.h"
#include "engine/state.h"
#include "engine/versions.h"
#include "platform/clock.h"

namespace korvel {

namespace {

using namespace std::chrono_literals;

std::optional<std::string> header_text(const HttpHead& head, std::string_view name) {
  const std::string* v = find_header(head.headers, name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The wall clock in seconds since the epoch (a Retry-After date is read against it).
std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> content_range_problem(const HttpHead& head,
                                                 std::uint64_t expected_start,
                                                 std::uint64_t last_allowed,
                                                 std::optional<std::uint64_t> total) {
  if (const std::string* type = find_header(head.headers, "content-type")) {
    if (ascii_lower(trim_ascii(*type)).starts_with("multipart/byteranges")) {
      return "multipart range answer";
    }
  }
  const std::string* value = find_header(head.headers, "content-range");
  if (value == nullptr) return "206 answer without Content-Range";
  const auto r = parse_content_range(*value);
  const bool fits = r && r->first == expected_start && r->last <= last_allowed &&
                    (!r->length || !total || *r->length == *total);
  if (!fits) return fmt::format("unexpected Content-Range \"{}\"", trim_ascii(*value));
  return std::nullopt;
}

namespace {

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
};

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

// How the watch beside a request ended. Cancelled is what it returns when the
// request finished first (the usual case): returning instead of throwing keeps
// an exception, and its unwinding, off every request's path.
// RowGone: the row was handed to another worker while the head was awaited.
enum class Deadline : std::uint8_t { Head, Read, RowGone, Cancelled };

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
};

// The length of the file an answer's head states: a 200's Content-Length,
// the total of a 416's Content-Range. (A 206 of another total is a failed
// request, content_range_problem.)
std::optional<std::uint64_t> stated_length(const HttpHead& head) {
  const bool whole = head.status == 200;
  const std::string* text = find_header(head.headers, whole ? "content-length" : "content-range");
  if (text == nullptr || (!whole && head.status != 416)) return std::nullopt;
  return whole ? parse_content_length(*text) : parse_unsatisfied_range(*text);
}

// How an answer's head stands to the transfer's version of the file.
enum class HeadVersion : std::uint8_t {
  Same,
  Other,
  WrongLength,  // another length under the version's own ETag: the server contradicts itself
};

class Worker {
 public:
  Worker(SharedTransferPtr t, std::uint32_t id, AcquiredSegment seg, bool fresh,
         std::optional<std::uint32_t> replaces)
      : t_(std::move(t)),
        tr_(*t_),
        id_(id),
        position_(seg.position),
        resumed_bytes_(seg.resumed_bytes),
        fresh_connection_(fresh),
        replaces_(replaces),
        single_stream_(tr_.single_stream || tr_.segments.ranges_ignored),
        alarm_(tr_.executor) {
    curl_easy_setopt(http_.easy(), CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    // A request given up unanswered (a recycle, a queued connection, the end
    // of the transfer) leaves nothing in the server's queue.
    http_.reset_connections_on_close();
  }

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

  std::optional<std::uint64_t> held_row_end();
  bool take_over_row();
  std::optional<HeaderMap> request_headers();
  Task<RequestEnd> request(std::uint64_t row_end);
  Task<std::variant<Result<EngineResponse>, Deadline>> send(HeaderMap headers);
  Task<std::optional<Result<EngineResponse>>> get(EngineGet get);
  Task<Deadline> watch();
  SteadyTime head_deadline(SteadyTime now) const;
  RequestEnd how_it_ended(std::variant<Result<EngineResponse>, Deadline> sent);
  Task<std::optional<WorkerOutcome>> next_move(RequestEnd end);

  HeadAction on_head(const HttpHead& head);
  HeadAction start_over(const HttpHead& head);
  HeadVersion head_version(const HttpHead& head) const;
  RequestEnd wrong_length(const HttpHead& head) const;
  std::optional<std::uint64_t> known_size() const;  // the file's length, when known
  HeadAction stop_answer(RequestEnd end);
  RequestEnd judged(RequestEnd end);
  std::optional<WorkerOutcome> spend_budget(std::string_view cause, std::uint64_t new_bytes);
  bool go_plain();
  bool alone_on_the_uri();
  std::optional<std::string> coding_problem(const HttpHead& head) const;
  bool row_wants_bytes();
  Task<void> wait_turn(SteadyTime not_before);
  std::size_t on_body(const char* data, std::size_t n);
  Piece clip_to_answer(const char* data, std::size_t n) const;
  Grant reserve_and_charge(std::size_t len);
  bool write_piece(const char* data, std::uint64_t k);
  CommitResult commit_and_checkpoint(std::uint64_t k, SteadyTime now);
  std::size_t after_commit(const CommitResult& c, std::uint64_t k, const Piece& piece,
                           std::size_t n);
  std::size_t end_answer(RequestEnd end);
  void drop_grant();

  Task<std::optional<WorkerOutcome>> on_failed_request(Outcome error);
  Task<std::optional<WorkerOutcome>> on_status(const HttpHead& head);
  std::optional<WorkerOutcome> shelve_if_others_deliver(const HttpHead* head = nullptr);
  WorkerOutcome refuse(const HttpHead* head);
  WorkerOutcome uri_failed(long status);

  SharedTransferPtr t_;
  SharedTransfer& tr_;
  const std::uint32_t id_;
  std::uint64_t position_;
  std::uint64_t resumed_bytes_;  // 0 again once the transfer starts over
  bool fresh_connection_;
  std::optional<std::uint32_t> replaces_;  // a replacement's worker, until it takes over
  bool single_stream_;
  // A 206 of another version came: the next request asks for the whole file,
  // and its 200 starts the transfer over.
  bool whole_file_wanted_ = false;
  // The budget's text when its end made this worker the plain stream.
  std::optional<std::string> floor_cause_;
  std::uint32_t request_failures_ = 0;
  std::uint32_t read_timeouts_ = 0;
  HttpTransfer http_;
  asio::steady_timer alarm_;
  Exchange x_;
};

// The end of the worker's row (of the worker it replaces, until it takes over).
std::optional<std::uint64_t> Worker::held_row_end() {
  const Segment* row = find_held_row(tr_.segments, replaces_.value_or(id_));
  if (row == nullptr) return std::nullopt;
  return row->end;
}

// A replacement's head came: the row passes to it at what the replaced
// connection committed meanwhile, and the answer's bytes before that are skipped.
bool Worker::take_over_row() {
  const std::optional<std::uint64_t> at =
      hand_over_row(tr_, *std::exchange(replaces_, std::nullopt), id_, position_);
  if (!at) return false;
  x_.skip = *at - position_;
  position_ = *at;
  return true;
}

bool valid_cookie_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The headers of the request to x_.uri; nullopt when the cookie text cannot
// be sent.
std::optional<HeaderMap> Worker::request_headers() {
  HeaderMap headers = strip_cross_host_credentials(tr_.headers, tr_.request_url, x_.uri);
  headers.erase("range");
  headers.erase("if-range");
  if (!single_stream_ && !whole_file_wanted_) {
    headers.set("range", fmt::format("bytes={}-{}", position_, x_.range_end));
  }
  headers.set("accept-encoding", std::string(kIdentityCoding));
  if (tr_.cookie) {
    const auto host = url_host(x_.uri);
    const bool to_host =
        host && same_origin(tr_.request_url, x_.uri) &&
        std::any_of(tr_.cookie_hosts.begin(), tr_.cookie_hosts.end(),
                    [&](const std::string& h) { return iequals_ascii(h, *host); });
    if (to_host) {
      if (!valid_cookie_text(*tr_.cookie)) return std::nullopt;
      headers.set("cookie", *tr_.cookie);
    }
  }
  if (resumed_bytes_ != 0 && !single_stream_ && !whole_file_wanted_ && tr_.resume_state) {
    const Validators& v = tr_.resume_state->validators;
    if (v.etag && v.etag_host == url_host(tr_.resume_state->final_url)) {
      headers.set("if-range", *v.etag);
    } else if (v.last_modified) {
      headers.set("if-range", *v.last_modified);
    }
    x_.if_range = headers.contains("if-range");
  }
  return headers;
}

// Every 200 and 206 head is checked against the transfer's version before a
// byte of its body is taken: a server may replace the file at any moment, and
// an answer to a request sent after that is of the new version while others
// under way still carry the old one.
HeadAction Worker::on_head(const HttpHead& head) {
  x_.head_came = true;
  tr_.pacing.head_came(real_clock()->steady_now() - x_.started);
  if (x_.generation != tr_.segments.generation) {
    // Sent before the transfer started over for a new version of the file:
    // the answer is of no use, whatever it says.
    return stop_answer(RequestEnd::of(RequestEndKind::RowLost));
  }
  if (replaces_ && head.status != 206) return HeadAction::Stop;  // a replacement takes a range or nothing
  const bool judged = head.status == 200 || head.status == 206 || head.status == 416;
  const HeadVersion version = judged ? head_version(head) : HeadVersion::Same;
  if (version == HeadVersion::WrongLength && head.status == 200) return stop_answer(wrong_length(head));
  if (auto problem = judged ? coding_problem(head) : std::nullopt) {
    return stop_answer(RequestEnd::failed(RequestEndKind::RequestFailed, Outcome::failure(*problem)));
  }
  const bool other = version == HeadVersion::Other;
  if (other && floor_cause_) {
    return stop_answer(RequestEnd::failed(RequestEndKind::Fatal, Outcome::failure(*floor_cause_)));
  }
  if (other && tr_.segments.generation != 0) {
    return stop_answer(RequestEnd::failed(RequestEndKind::Fatal,
                                          Outcome::failure(std::string(kFileChangedAgainText))));
  }
  if (head.status == 416) {
    // A range past the end of a file that shrank: the new version is asked
    // for whole, as after a 206 of another version.
    if (!other || tr_.single_stream) return HeadAction::Stop;
    whole_file_wanted_ = true;
    return stop_answer(RequestEnd::of(RequestEndKind::Cut));
  }
  if (head.status == 206) {
    if (whole_file_wanted_) {
      return stop_answer(RequestEnd::failed(
          RequestEndKind::RequestFailed, Outcome::failure("206 answer to a request without Range")));
    }
    if (other && !tr_.single_stream) {
      // Its bytes belong to another version than the rows hold: none is
      // taken. The whole file is asked for next, to start over with it.
      whole_file_wanted_ = true;
      return stop_answer(RequestEnd::of(RequestEndKind::Cut));
    }
    const std::optional<std::uint64_t> total = known_size();
    const std::uint64_t last_allowed =
        single_stream_ ? (total ? *total - 1 : kUnknownTotal) : x_.range_end;
    if (auto problem =
            content_range_problem(head, single_stream_ ? 0 : position_, last_allowed, total)) {
      return stop_answer(RequestEnd::failed(RequestEndKind::RequestFailed, Outcome::failure(*problem)));
    }
    x_.answer_last = parse_content_range(*find_header(head.headers, "content-range"))->last;
  } else if (head.status == 200) {
    if (other || whole_file_wanted_ || (!single_stream_ && x_.if_range)) return start_over(head);
    if (!single_stream_) {
      if (find_held_row(tr_.segments, id_) == nullptr) {
        // The row went meanwhile (another worker became the single stream).
        return stop_answer(RequestEnd::of(RequestEndKind::RowLost));
      }
      // Ranges ignored while no other connection gets them: this answer is
      // the plain stream the rest of the file comes in.
      const bool first = position_ == 0 && fall_back_to_single_stream(tr_.segments, id_);
      if (first) {
        single_stream_ = true;
      } else if (others_delivering(tr_, id_, real_clock()->steady_now()) || !go_plain()) {
        return stop_answer(RequestEnd::of(RequestEndKind::RangesIgnored));
      }
    }
  } else {
    return HeadAction::Stop;  // judged by its status once the exchange is over
  }
  if (replaces_ && !take_over_row()) return stop_answer(RequestEnd::of(RequestEndKind::RowLost));
  x_.accepted = true;
  if (single_stream_) x_.skip = position_;
  x_.last_frame = real_clock()->steady_now();
  worker_activity(tr_, id_).head(x_.last_frame);
  return HeadAction::Continue;
}

HeadAction Worker::stop_answer(RequestEnd end) {
  x_.end = std::move(end);
  return HeadAction::Stop;
}

// A 200 of another version than the rows hold (it answered If-Range, the
// whole file asked for after a 206 of another version, or it carries other
// validators or another length): the bytes the transfer has are dropped, and
// this answer becomes the one stream of the new version, whole from byte 0
// on. A transfer starts over once; a 200 without a length cannot size the
// new file.
HeadAction Worker::start_over(const HttpHead& head) {
  const std::string* length = find_header(head.headers, "content-length");
  const std::optional<std::uint64_t> size = length ? parse_content_length(*length) : std::nullopt;
  std::optional<std::string_view> refusal;
  if (tr_.segments.generation != 0) {
    refusal = kFileChangedAgainText;
  } else if (!size && !tr_.single_stream) {
    refusal = kNewVersionWithoutLengthText;
  }
  if (refusal) {
    return stop_answer(RequestEnd::failed(RequestEndKind::Fatal, Outcome::failure(std::string(*refusal))));
  }
  const SteadyTime now = real_clock()->steady_now();
  NewVersion version{size, head_validators(head), head.url,
                     expected_digest_from_headers(HeaderMap(head.headers)),
                     Validators{header_text(head, "etag"), {}, header_text(head, "last-modified")}};
  if (Status s = start_over_as_one_stream(tr_, id_, std::move(version), now); !s) {
    return stop_answer(RequestEnd::failed(RequestEndKind::WriteFailed, std::move(s.error())));
  }
  checkpoint_state_now(t_, now);
  x_.generation = tr_.segments.generation;
  position_ = 0;
  resumed_bytes_ = 0;
  single_stream_ = true;
  whole_file_wanted_ = false;
  request_failures_ = 0;
  x_.accepted = true;
  x_.skip = 0;
  x_.last_frame = now;
  worker_activity(tr_, id_).head(now);
  return HeadAction::Continue;
}

// Whether an answer is of another version of the file than the transfer's:
// its ETag or Last-Modified say so (another_version, against the validators
// and, where none is held, the texts of the transfer's version), or it states
// another length of the file. ETags and dates are compared only on answers
// from the host that gave the transfer's: a mirror's are its own. Another
// length under the version's own ETag is no new version but the server
// contradicting itself.
HeadVersion Worker::head_version(const HttpHead& head) const {
  bool same_tag = false;
  if (tr_.resume_state && url_host(head.url) == url_host(tr_.resume_state->final_url)) {
    const ResumeState& r = *tr_.resume_state;
    const std::optional<std::string> etag = header_text(head, "etag");
    if (another_version(r.validators, r.version_texts, etag, header_text(head, "last-modified"))) {
      return HeadVersion::Other;
    }
    same_tag = names_held_tag(r.validators, r.version_texts, etag);
  }
  const std::optional<std::uint64_t> known = known_size();
  const std::optional<std::uint64_t> length = stated_length(head);
  if (!known || !length || *length == *known) return HeadVersion::Same;
  return same_tag ? HeadVersion::WrongLength : HeadVersion::Other;
}

// A 200 of another length under the version's own ETag: the transfer fails
// as a file of the wrong size, none of the answer's bytes taken.
RequestEnd Worker::wrong_length(const HttpHead& head) const {
  const std::string text =
      fmt::format("size mismatch: {} of {} bytes", stated_length(head).value_or(0), known_size().value_or(0));
  return RequestEnd::failed(RequestEndKind::Fatal, Outcome::verification_failed(text));
}

std::optional<std::uint64_t> Worker::known_size() const {
  return tr_.single_stream ? tr_.expected_size : std::optional(tr_.segments.total_size);
}

// One body chunk, written straight from libcurl's buffer: clip it to the
// answer, reserve its bytes in the row and charge them to the limiter, write
// them, commit them and let a checkpoint start. The return value is libcurl's:
// n to go on, kPauseBody to have the chunk again after a wait for bandwidth,
// 0 to end the answer (x_.end says why).
std::size_t Worker::on_body(const char* data, std::size_t n) {
  const SteadyTime now = real_clock()->steady_now();
  x_.last_frame = now;
  if (n == 0 || x_.end) return 0;
  if (x_.skip >= n) {
    x_.skip -= n;
    return n;
  }
  const Piece piece = clip_to_answer(data, n);
  if (piece.len == 0) return end_answer(RequestEnd::of(RequestEndKind::Cut));
  const Grant grant = reserve_and_charge(piece.len);
  if (grant.pause) return HttpTransfer::kPauseBody;
  if (grant.bytes == 0) return 0;
  x_.skip -= piece.skipped;
  if (!write_piece(piece.data, grant.bytes)) return 0;
  const CommitResult c = commit_and_checkpoint(grant.bytes, now);
  return after_commit(c, grant.bytes, piece, n);
}

Worker::Piece Worker::clip_to_answer(const char* data, std::size_t n) const {
  Piece piece;
  piece.skipped = static_cast<std::size_t>(x_.skip);  // below n here
  piece.data = data + piece.skipped;
  // Bytes past the last one the answer announced are not taken.
  if (position_ > x_.answer_last) return piece;
  const std::size_t len = n - piece.skipped;
  const std::uint64_t room = x_.answer_last - position_;  // bytes left after this one
  piece.beyond_answer = static_cast<std::uint64_t>(len - 1) > room;
  piece.len = piece.beyond_answer ? static_cast<std::size_t>(room + 1) : len;
  return piece;
}

Worker::Grant Worker::reserve_and_charge(std::size_t len) {
  if (x_.granted != 0) {
    // The chunk is back after the wait: its bytes are reserved and paid for,
    // unless the row went meanwhile (the transfer started over for a new
    // version of the file): then they are not written.
    std::uint64_t k = std::exchange(x_.granted, 0);
    Segment* row = find_held_row(tr_.segments, id_);
    if (row == nullptr || row->committed != position_ || row->reserved < position_ + k) {
      end_answer(RequestEnd::of(RequestEndKind::RowLost));
      return {};
    }
    if (k > len) {
      // A shorter chunk than the one charged: give back the rest of the reservation.
      row->reserved = position_ + len;
      k = len;
    }
    return {k, false};
  }
  const std::optional<std::uint64_t> reserved = reserve_range(tr_.segments, id_, position_, len);
  if (!reserved) {
    end_answer(RequestEnd::of(RequestEndKind::RowLost));
    return {};
  }
  if (*reserved == 0) {
    end_answer(RequestEnd::of(RequestEndKind::Cut));
    return {};
  }
  if (auto ticket = tr_.limiter.consume_tokens(*reserved)) {
    if (tr_.limiter.limiter_wait_time(*ticket)) {
      // Pause the handle: libcurl hands this chunk again after resume().
      x_.granted = *reserved;
      x_.ticket = *ticket;
      x_.paused_for_limiter = true;
      alarm_.cancel();
      return {0, true};
    }
  }
  return {*reserved, false};
}

bool Worker::write_piece(const char* data, std::uint64_t k) {
  Status w = tr_.part_file.write_at(data, static_cast<std::size_t>(k), position_);
  if (w) return true;
  end_answer(RequestEnd::failed(RequestEndKind::WriteFailed, std::move(w.error())));
  return false;
}

CommitResult Worker::commit_and_checkpoint(std::uint64_t k, SteadyTime now) {
  const CommitResult c = commit_range(tr_.segments, id_, position_, k);
  tr_.downloaded += c.added;
  note_commit(tr_, c.added, now);
  position_ += k;
  if (c.added > 0) {
    if (x_.new_bytes == 0) {
      x_.first_new_byte = now;
      request_failures_ = 0;
    }
    x_.new_bytes += c.added;
    worker_activity(tr_, id_).delivered(c.added, now);
    x_.worthwhile = x_.worthwhile || worth_its_request(x_.new_bytes, now - x_.first_new_byte);
    // Every commit of an answer worth its request keeps the budget full.
    if (x_.worthwhile) tr_.pacing.worthwhile(id_, now);
  }
  note_written(t_, k);
  checkpoint_state(t_, now);
  return c;
}

std::size_t Worker::after_commit(const CommitResult& c, std::uint64_t k, const Piece& piece,
                                 std::size_t n) {
  if (c.complete) {
    x_.end = RequestEnd::of(RequestEndKind::SegmentDone, c.committed);
    // When the server has nothing more to send for this request, let the
    // response end by itself so the connection stays reusable.
    const bool answer_done = k == piece.len && !single_stream_ && position_ == x_.range_end + 1;
    return answer_done ? n : 0;
  }
  if (k < piece.len || piece.beyond_answer) return end_answer(RequestEnd::of(RequestEndKind::Cut));
  return n;
}

std::size_t Worker::end_answer(RequestEnd end) {
  x_.end = std::move(end);
  return 0;
}

void Worker::drop_grant() {
  if (x_.granted == 0) return;
  x_.granted = 0;
  if (Segment* row = find_held_row(tr_.segments, id_)) {
    if (row->reserved > position_ && row->committed == position_) row->reserved = position_;
  }
}

Task<Deadline> Worker::watch() {
  for (;;) {
    if (x_.paused_for_limiter) {
      co_await wait_for_ticket(tr_, x_.ticket);
      x_.paused_for_limiter = false;
      x_.last_frame = real_clock()->steady_now();
      http_.resume();  // may hand the chunk over at once and pause again
      continue;
    }
    const SteadyTime now = real_clock()->steady_now();
    const SteadyTime deadline = x_.accepted ? x_.last_frame + tr_.limits.read_deadline : head_deadline(now);
    if (!x_.accepted && (now >= deadline || !held_row_end())) {
      co_return now >= deadline ? Deadline::Head : Deadline::RowGone;
    }
    if (now >= deadline) co_return Deadline::Read;
    // While a head is awaited, whether others deliver is looked at again every second.
    alarm_.expires_at(x_.accepted ? deadline : std::min<SteadyTime>(deadline, now + std::chrono::seconds(1)));
    auto [ec] = co_await alarm_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Deadline::Cancelled;
  }
}

// The engine's wait for a head, shorter while other connections deliver: a
// connection the server leaves in its queue is given up then (retry_pacing.h).
SteadyTime Worker::head_deadline(SteadyTime now) const {
  const SteadyTime limit = x_.started + tr_.limits.head_deadline;
  if (!replaces_ && tr_.pacing.delivering_besides(id_, now) == 0) return limit;
  return std::min<SteadyTime>(limit, x_.started + tr_.pacing.queued_head_wait());
}

Task<std::variant<Result<EngineResponse>, Deadline>> Worker::send(HeaderMap headers) {
  using namespace asio::experimental::awaitable_operators;
  curl_easy_setopt(http_.easy(), CURLOPT_FRESH_CONNECT, fresh_connection_ ? 1L : 0L);
  fresh_connection_ = false;
  EngineGet get;
  get.url = x_.uri;
  get.headers = std::move(headers);
  get.request_url = tr_.request_url;
  get.on_head = [this](const HttpHead& head) { return on_head(head); };
  get.on_body = [this](const char* d, std::size_t n) { return on_body(d, n); };
  auto r = co_await (this->get(std::move(get)) || watch());
  drop_grant();
  if (r.index() == 1) {
    // The watch can only finish first cancelled when the worker itself is.
    if (std::get<1>(r) == Deadline::Cancelled) throw asio::system_error(asio::error::operation_aborted);
    co_return std::get<1>(r);
  }
  co_return std::move(*std::get<0>(r));
}

Task<std::optional<Result<EngineResponse>>> Worker::get(EngineGet get) {
  co_return co_await engine_get(*tr_.client, http_, std::move(get));
}

// One request for the rest of the row ending at `row_end`, and how it ended.
Task<RequestEnd> Worker::request(std::uint64_t row_end) {
  x_ = Exchange{};
  x_.range_end = row_end > position_ ? row_end - 1 : position_;
  x_.uri = replaces_ ? tr_.uri_pool->next_uri_besides(worker_activity(tr_, *replaces_).uri)
                     : tr_.uri_pool->next_uri();
  x_.generation = tr_.segments.generation;
  x_.started = x_.last_frame = real_clock()->steady_now();
  std::optional<HeaderMap> headers = request_headers();
  if (!headers) {
    co_return RequestEnd::failed(RequestEndKind::RequestFailed,
                                 Outcome::failure("invalid header value"));
  }
  // Between requests again once this one is over, however it ends.
  struct Between {
    SharedTransfer& t;
    std::uint32_t id;
    ~Between() { worker_activity(t, id).stage = WorkerActivity::Stage::Between; }
  } between{tr_, id_};
  worker_activity(tr_, id_).awaiting_head(x_.started, x_.uri);
  auto sent = co_await send(std::move(*headers));
  co_return how_it_ended(std::move(sent));
}

RequestEnd Worker::how_it_ended(std::variant<Result<EngineResponse>, Deadline> sent) {
  if (x_.end) {
    // A cut at the answer's own last byte, short of the row's end, is over as well.
    if (x_.end->kind == RequestEndKind::Cut) return judged(std::move(*x_.end));
    return std::move(*x_.end);
  }
  if (sent.index() == 1) {
    if (std::get<1>(sent) == Deadline::Read) return RequestEnd::of(RequestEndKind::ReadTimeout);
    if (std::get<1>(sent) == Deadline::RowGone) return RequestEnd::of(RequestEndKind::RowLost);
    return RequestEnd::failed(RequestEndKind::RequestFailed, Outcome::failure("connect timeout"));
  }
  Result<EngineResponse>& r = std::get<0>(sent);
  if (!r) {
    if (!x_.accepted) {
      return RequestEnd::failed(RequestEndKind::RequestFailed, Outcome::failure(r.error().message()));
    }
    return judged(RequestEnd::failed(RequestEndKind::BodyFailed, Outcome::failure(r.error().message())));
  }
  if (!x_.accepted) return RequestEnd::refused(std::move(r->head));
  if (tr_.single_stream && single_stream_) {
    return RequestEnd::of(RequestEndKind::StreamEnded, position_);
  }
  return judged(RequestEnd::of(RequestEndKind::BodyEnded));
}

// An answer that is over while the row still wants bytes is Poor unless it
// was worth its request or ended where its Content-Range said it would: a
// server may answer a range with less than was asked, and such an answer is
// whole, however short. Whole answers too short for the rest of the file
// turn the transfer into one plain stream.
RequestEnd Worker::judged(RequestEnd end) {
  if (x_.worthwhile || !row_wants_bytes()) return end;
  const bool whole = end.kind != RequestEndKind::BodyFailed && x_.answer_last != kUnknownTotal &&
                     position_ == x_.answer_last + 1;
  if (whole) {
    const std::uint64_t missing = tr_.segments.total_size - committed_in(tr_.segments);
    if (tr_.pacing.ranges_stop_paying(x_.new_bytes, missing)) go_plain();
    return end;
  }
  const bool cut = end.kind == RequestEndKind::BodyFailed;
  return {RequestEndKind::Poor, x_.new_bytes, Outcome::failure(poor_answer_cause(cut, x_.new_bytes)), {}};
}

bool Worker::row_wants_bytes() {
  const Segment* row = find_held_row(tr_.segments, id_);
  return row != nullptr && row->end > position_;
}

// What the worker does after a request: end with an outcome, or go back to
// the loop head (after the pause a retry takes).
Task<std::optional<WorkerOutcome>> Worker::next_move(RequestEnd end) {
  switch (end.kind) {
    case RequestEndKind::SegmentDone:
      co_return WorkerOutcome::done(end.offset);
    case RequestEndKind::RowLost:
      co_return WorkerOutcome::yielded();
    case RequestEndKind::StreamEnded:
      co_return WorkerOutcome::stream_ended(end.offset);
    case RequestEndKind::WriteFailed:
    case RequestEndKind::Fatal:
      co_return WorkerOutcome::failed(std::move(end.error), true);
    case RequestEndKind::RangesIgnored: {
      // Ranges refused on this connection while another one gets them: the
      // server's limit. Otherwise the rest comes as one plain stream.
      if (others_delivering(tr_, id_, real_clock()->steady_now())) co_return refuse(nullptr);
      if (go_plain()) co_return std::nullopt;
      constexpr std::string_view kText = "server ignores ranges on a non-zero segment";
      if (auto spent = spend_budget(kText, 0)) co_return spent;
      co_return WorkerOutcome::failed(Outcome::failure(std::string(kText)));
    }
    case RequestEndKind::Poor:
      if (auto spent = spend_budget(end.error.message(), end.offset)) co_return spent;
      tr_.pacing.poor_try(id_, real_clock()->steady_now());
      co_return std::nullopt;
    case RequestEndKind::Cut:
    case RequestEndKind::BodyEnded:
      co_return std::nullopt;
    case RequestEndKind::BodyFailed:
      if (++request_failures_ > kFailuresRetried) co_return WorkerOutcome::failed(std::move(end.error));
      co_return std::nullopt;
    case RequestEndKind::ReadTimeout:
      if (++read_timeouts_ > kFailuresRetried) {
        co_return WorkerOutcome::failed(
            Outcome::failure(fmt::format("read timeout after {} bytes", position_)));
      }
      co_return std::nullopt;
    case RequestEndKind::RequestFailed: {
      std::optional<WorkerOutcome> next = co_await on_failed_request(std::move(end.error));
      co_return next;
    }
    case RequestEndKind::Refused: {
      std::optional<WorkerOutcome> next = co_await on_status(end.head);
      co_return next;
    }
  }
  co_return std::nullopt;
}

// Counts an answer without worth against the transfer's budget. A spent
// budget turns a ranged transfer into one plain stream; the stream's own
// answer without worth, or of another version, then ends the transfer with
// the budget's text (the budget stays spent).
std::optional<WorkerOutcome> Worker::spend_budget(std::string_view cause, std::uint64_t new_bytes) {
  std::optional<std::string> spent =
      tr_.pacing.spend(held_rows(tr_.segments), cause, new_bytes, real_clock()->steady_now());
  if (!spent) return std::nullopt;
  if (!floor_cause_ && go_plain()) {
    floor_cause_ = std::move(*spent);
    return std::nullopt;
  }
  return WorkerOutcome::failed(Outcome::failure(floor_cause_.value_or(std::move(*spent))), true);
}

// Ranges stopped paying where a plain GET may not fail: the rest of the file
// comes as one plain stream on this worker, its GET without Range skipping
// to the first missing byte. Once per transfer; false when it falls back
// already, when this worker holds no row, or for a file of unknown size.
bool Worker::go_plain() {
  if (single_stream_) return false;
  const std::optional<std::uint64_t> missing =
      fall_back_to_plain_stream(tr_.segments, id_, real_clock()->steady_now());
  if (!missing) return false;
  tr_.downloaded = committed_in(tr_.segments);
  position_ = *missing;
  single_stream_ = true;
  whole_file_wanted_ = false;
  return true;
}

// No other URI to turn to and no other connection delivering: what this
// worker meets, the transfer meets.
bool Worker::alone_on_the_uri() {
  return !tr_.uri_pool->other_usable(x_.uri) && !others_delivering(tr_, id_, real_clock()->steady_now());
}

// An answer in another content coding than the transfer's (the probe's) is
// another representation of the file: none of its bytes is taken.
std::optional<std::string> Worker::coding_problem(const HttpHead& head) const {
  const std::string coding = content_coding_of(head);
  if (coding == tr_.content_coding) return std::nullopt;
  return fmt::format("answer in another content coding ({})", coding);
}

// A request the server does not answer (no connection, no head) while other
// connections deliver ends this worker only. Otherwise the first failures
// since the last new bytes are tried again after the growing pause; the next
// one gives the URI up.
Task<std::optional<WorkerOutcome>> Worker::on_failed_request(Outcome error) {
  if (!x_.head_came) {
    if (auto shelved = shelve_if_others_deliver()) co_return shelved;
  }
  ++request_failures_;
  if (request_failures_ <= kFailuresRetried) {
    tr_.pacing.poor_try(id_, real_clock()->steady_now());
    co_return std::nullopt;
  }
  // Ranged requests fail where a plain GET may not: one more try as the
  // plain stream before the URI is given up.
  if (alone_on_the_uri() && go_plain()) {
    request_failures_ = kFailuresRetried;
    co_return std::nullopt;
  }
  if (!held_row_end()) co_return WorkerOutcome::yielded();  // another one became the stream
  tr_.uri_pool->mark_uri_failed(x_.uri);
  if (!tr_.uri_pool->all_uris_failed()) co_return WorkerOutcome::yielded();
  co_return WorkerOutcome::failed(std::move(error));
}

WorkerOutcome Worker::uri_failed(long status) {
  UriPool& pool = *tr_.uri_pool;
  pool.mark_uri_failed(x_.uri);
  if (!pool.all_uris_failed()) return WorkerOutcome::yielded();
  const bool from_all = (status >= 500 && status <= 599) ||
                        ((status == 404 || status == 429) && pool.size() >= 2);
  return WorkerOutcome::failed(Outcome::failure(
      from_all ? fmt::format("HTTP {} from all URIs", status)
               : fmt::format("unexpected HTTP {}", status)));
}

// A busy answer while other connections deliver is the server's limit: this
// worker ends. From the last usable URI it is waited out (at the loop head)
// while the busy limit allows; past it, the worker ends while another
// connection still has a request out, and the last one gives the URI up. Any
// other refusing status gives the URI up.
Task<std::optional<WorkerOutcome>> Worker::on_status(const HttpHead& head) {
  const long status = head.status;
  if ((status == 429 || status == 503) && !tr_.uri_pool->other_usable(x_.uri)) {
    if (auto shelved = shelve_if_others_deliver(&head)) co_return shelved;
    const Clock& clock = *real_clock();
    const std::optional<std::string> after = header_text(head, "retry-after");
    if (tr_.pacing.busy(id_, after, tr_.limits.busy_backoff_cap, clock.steady_now(), unix_seconds(clock))) {
      co_return std::nullopt;
    }
    // The busy limit is spent, but another connection may yet be served.
    if (others_at_work(tr_, id_)) co_return refuse(&head);
  }
  co_return uri_failed(status);
}

// The server refused this connection while others deliver: the worker ends
// (the coordinator gives its row to them).
std::optional<WorkerOutcome> Worker::shelve_if_others_deliver(const HttpHead* head) {
  if (tr_.pacing.delivering_besides(id_, real_clock()->steady_now()) == 0) return std::nullopt;
  return refuse(head);
}

// A refusal (`head`: the busy answer, if one came): the transfer keeps fewer
// connections, and this id waits before it asks again (retry_pacing.h).
WorkerOutcome Worker::refuse(const HttpHead* head) {
  const Clock& clock = *real_clock();
  const std::optional<std::string> after = head ? header_text(*head, "retry-after") : std::nullopt;
  const auto running = static_cast<std::uint32_t>(held_rows(tr_.segments));
  tr_.pacing.refused(id_, running, after, tr_.limits.busy_backoff_cap, clock.steady_now(),
                     unix_seconds(clock));
  return WorkerOutcome::yielded();
}

// The pause of the worker's id; a busy server's wait is not a stall.
Task<void> Worker::wait_turn(SteadyTime not_before) {
  std::optional<ExemptWait> exempt;
  if (tr_.pacing.slot(id_).busy_wait) exempt.emplace(tr_);
  co_await sleep_for(not_before - real_clock()->steady_now());
}

Task<WorkerOutcome> Worker::run() {
  for (;;) {
    if (tr_.stop_flag.get()) co_return WorkerOutcome::failed(cancelled_error());
    if (tr_.pause_flag.get()) {
      using namespace asio::experimental::awaitable_operators;
      co_await (tr_.pause_flag.wait_for(false) || tr_.stop_flag.wait_for(true));
      continue;
    }
    const std::optional<std::uint64_t> row_end = held_row_end();
    if (!row_end) co_return WorkerOutcome::yielded();
    if (replaces_) position_ = find_held_row(tr_.segments, *replaces_)->committed;
    if (!single_stream_ && *row_end <= position_) co_return WorkerOutcome::done(*row_end);
    const SteadyTime not_before = tr_.pacing.slot(id_).not_before;
    if (real_clock()->steady_now() < not_before) {
      co_await wait_turn(not_before);
      continue;
    }
    RequestEnd end = co_await request(*row_end);
    if (replaces_) co_return WorkerOutcome::yielded();  // a replacement that did not take over
    std::optional<WorkerOutcome> outcome = co_await next_move(std::move(end));
    if (!outcome) continue;
    // A failed run: the worker the coordinator starts again waits first.
    if (outcome->kind == WorkerOutcomeKind::Failed && !outcome->fatal) {
      tr_.pacing.poor_try(id_, real_clock()->steady_now());
    }
    co_return std::move(*outcome);
  }
}

}  // namespace

Task<WorkerOutcome> segment_worker(SharedTransferPtr t, std::uint32_t worker_id,
                                   AcquiredSegment segment, bool fresh_connection,
                                   std::optional<std::uint32_t> replaces) {
  Worker worker(std::move(t), worker_id, segment, fresh_connection, replaces);
  co_return co_await worker.run();
}

}  // namespace korvel
