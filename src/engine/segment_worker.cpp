// The worker's loop: one request per pass for the rest of its row, the
// watch of its head and read deadlines beside it, and the move that how the
// request ended leads to (worker.h names the files of the other stages).
#include "engine/segment_worker.h"

#include <algorithm>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "engine/bandwidth_wait.h"
#include "engine/worker.h"
#include "platform/clock.h"

namespace korvel {
namespace worker {

Worker::Worker(SharedTransferPtr t, std::uint32_t id, AcquiredSegment seg, bool fresh,
               std::optional<std::uint32_t> replaces)
    : t_(std::move(t)),
      tr_(*t_),
      id_(id),
      position_(seg.position),
      resumed_bytes_(seg.resumed_bytes),
      fresh_connection_(fresh),
      replaces_(replaces),
      single_stream_(tr_.segments.stream.one()),
      alarm_(tr_.executor) {
  curl_easy_setopt(http_.easy(), CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  // A request given up unanswered (a recycle, a queued connection, the end
  // of the transfer) leaves nothing in the server's queue.
  http_.reset_connections_on_close();
}

// The end of the worker's row (of the worker it replaces, until it takes over).
std::optional<std::uint64_t> Worker::held_row_end() {
  const Segment* row = find_held_row(tr_.segments, replaces_.value_or(id_));
  if (row == nullptr) return std::nullopt;
  return row->end;
}

// The deadlines of the request under way, looked at by its transfer while
// it waits: the next time to look, or nullopt when one has passed (x_.deadline
// says which) and the answer is given up. A paused answer waits for bandwidth
// first; the watch looks again once that wait is over.
std::optional<SteadyTime> Worker::watch() {
  if (x_.paused_for_limiter) {
    start_bandwidth_wait();
    return SteadyTime::max();
  }
  const SteadyTime now = real_clock()->steady_now();
  const SteadyTime deadline = x_.accepted ? x_.last_frame + tr_.limits.read_deadline : head_deadline();
  if (!x_.accepted && (now >= deadline || !held_row_end())) {
    x_.deadline = now >= deadline ? Deadline::Head : Deadline::RowGone;
    return std::nullopt;
  }
  if (now >= deadline) {
    x_.deadline = Deadline::Read;
    return std::nullopt;
  }
  // While a head is awaited, whether others deliver is looked at again soon:
  // a server serving one connection at a time sends the served one's bytes
  // about when the others' waits are up, and a look that came just before
  // them would leave those connections holding their rows for another look.
  return x_.accepted ? deadline : std::min<SteadyTime>(deadline, now + kHeadLook);
}

// The wait runs beside the transfer's; its end lets the watch look again (an
// answer paused meanwhile gets its wait from there) and the request's end go on.
void Worker::start_bandwidth_wait() {
  if (bandwidth_wait_) return;
  bandwidth_wait_ = true;
  asio::co_spawn(tr_.executor, wait_for_bandwidth(),
                 asio::bind_cancellation_slot(bandwidth_cancel_.slot(), [this](std::exception_ptr) {
                   bandwidth_wait_ = false;
                   alarm_.cancel();
                   http_.recheck();
                 }));
}

Task<void> Worker::wait_for_bandwidth() {
  while (x_.paused_for_limiter) {
    const bool paid = co_await wait_for_ticket(tr_, x_.ticket);
    if (!paid) co_return;  // the answer ended
    x_.paused_for_limiter = false;
    x_.last_frame = real_clock()->steady_now();
    http_.resume();  // may hand the chunk over at once and pause again
  }
}

// The engine's wait for a head, shorter only where the same server delivers
// on other connections and a request sent after this one already has its
// head: a connection that server leaves in its queue is given up then
// (retry_pacing.h). Another server delivering says nothing of this one, and a
// head that is only late behind a slow link's queue is waited for: asked
// again, it would come later. A head is waited for from the moment the
// request went out: a connection still being made (a SYN lost to a full
// backlog is sent again a second later) is bound by the head deadline alone.
// A replacement keeps the short wait from its start: it runs beside the
// connection it replaces. A server that closes its connections after each
// answer serves those in its queue one by one, none overtaking another: there
// every connection more only waits its turn while one body streams, and the
// wait is given up as well (the transfer then holds to the connection that
// delivers, and its rows are not asked for meanwhile: answer_on_its_way).
SteadyTime Worker::head_deadline() {
  const SteadyTime limit = x_.started + tr_.limits.head_deadline;
  if (replaces_) return std::min<SteadyTime>(limit, x_.started + tr_.pacing.queued_head_wait());
  const std::optional<SteadyTime> sent = request_sent();
  if (!sent || !server_delivers_elsewhere()) return limit;
  // Its queue serves connections one by one: none overtakes another, and
  // the heads that came late in it say nothing of a slower server.
  if (server_closes_connections(tr_, x_.uri)) return std::min<SteadyTime>(limit, *sent + kQueuedHeadWait);
  if (!overtaken(tr_, id_)) return limit;
  return std::min<SteadyTime>(limit, *sent + tr_.pacing.queued_head_wait());
}

// When the request went out on an established connection, if it has.
std::optional<SteadyTime> Worker::request_sent() const {
  curl_off_t us = 0;
  if (curl_easy_getinfo(http_.easy(), CURLINFO_PRETRANSFER_TIME_T, &us) != CURLE_OK || us <= 0) {
    return std::nullopt;
  }
  return x_.started + std::chrono::microseconds(us);
}

// The request's answer, or the deadline its watch gave it up at; nullopt when
// the worker was aborted meanwhile.
Task<std::optional<std::variant<Result<EngineResponse>, Deadline>>> Worker::send(HeaderMap headers) {
  curl_easy_setopt(http_.easy(), CURLOPT_FRESH_CONNECT, fresh_connection_ ? 1L : 0L);
  EngineGet get;
  // A new connection while no other delivers asks the name again: the server
  // may have moved to another address.
  get.fresh_name = fresh_connection_ && tr_.pacing.delivering_besides(id_, real_clock()->steady_now()) == 0;
  fresh_connection_ = false;
  get.url = x_.uri;
  get.headers = std::move(headers);
  get.request_url = tr_.request_url;
  get.on_head = [this](const HttpHead& head) { return on_head(head); };
  get.on_body = [this](const char* d, std::size_t n) { return on_body(d, n); };
  http_.on_watch = [this] { return watch(); };
  std::optional<Result<EngineResponse>> got;
  std::exception_ptr fault;
  try {
    std::optional<Result<EngineResponse>> r = co_await engine_get_quiet(*tr_.client, http_, std::move(get));
    got = std::move(r);
  } catch (...) {
    fault = std::current_exception();  // thrown on once nothing uses this worker
  }
  http_.on_watch = nullptr;
  if (bandwidth_wait_) {
    // The bandwidth wait uses this worker: it is waited out, even by an
    // aborted worker (its awaits go on when cancelled: run).
    bandwidth_cancel_.emit(asio::cancellation_type::terminal);
    alarm_.expires_at(SteadyTime::max());
    while (bandwidth_wait_) {
      auto [ec] = co_await alarm_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }
  drop_grant();
  if (fault) std::rethrow_exception(fault);
  if (got) co_return std::move(*got);
  // A watch that gave the answer up ended the exchange as a cancellation does.
  if (x_.deadline) co_return *x_.deadline;
  co_return std::nullopt;
}

// One request for the rest of the row ending at `row_end`, and how it ended.
Task<RequestEnd> Worker::request(std::uint64_t row_end) {
  x_ = Exchange{};
  x_.range_end = row_end > position_ ? row_end - 1 : position_;
  if (trial_) {
    x_.uri = std::move(trial_->uri);
    trial_.reset();
  } else {
    const std::uint64_t bytes = x_.range_end + 1 - position_;
    x_.uri = tr_.uri_pool->next_uri(bytes,
                                    replaces_ ? std::string_view(worker_activity(tr_, *replaces_).uri)
                                              : std::string_view(),
                                    position_ == 0 && !single_stream_);
  }
  // A URI with a fault is tried on a new connection: those kept to it are
  // likely dead, and a request lost on a kept one is sent again by the client.
  if (tr_.uri_pool->size() > 1 && tr_.uri_pool->faulted(x_.uri)) fresh_connection_ = true;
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
    std::string uri;
    ~Between() {
      worker_activity(t, id).stage = WorkerActivity::Stage::Between;
      t.uri_pool->request_ended(uri);
    }
  } between{tr_, id_, x_.uri};
  tr_.uri_pool->request_started(x_.uri);
  worker_activity(tr_, id_).awaiting_head(x_.started, x_.uri);
  auto sent = co_await send(std::move(*headers));
  if (!sent) co_return RequestEnd::of(RequestEndKind::Aborted);
  co_return how_it_ended(std::move(*sent));
}

RequestEnd Worker::how_it_ended(std::variant<Result<EngineResponse>, Deadline> sent) {
  if (x_.end) {
    const RequestEndKind kind = x_.end->kind;
    if (kind == RequestEndKind::Cut || kind == RequestEndKind::SegmentDone) note_answer_complete();
    // A cut at the answer's own last byte, short of the row's end, is over as well.
    if (kind == RequestEndKind::Cut) return judged(std::move(*x_.end));
    return std::move(*x_.end);
  }
  if (sent.index() == 1) {
    if (std::get<1>(sent) == Deadline::Read) {
      // Another URI delivers: this one has a fault, and the rest is asked for there.
      if (note_uri_fault()) return RequestEnd::of(RequestEndKind::Cut);
      return RequestEnd::of(RequestEndKind::ReadTimeout);
    }
    if (std::get<1>(sent) == Deadline::RowGone) return RequestEnd::of(RequestEndKind::RowLost);
    return RequestEnd::failed(RequestEndKind::RequestFailed, Outcome::failure("connect timeout"));
  }
  Result<EngineResponse>& r = std::get<0>(sent);
  if (!r) {
    if (!x_.accepted) {
      return RequestEnd::failed(RequestEndKind::RequestFailed, Outcome::failure(r.error().message()));
    }
    // A ranged answer closed after its head while the same server delivers
    // or streams bytes elsewhere: that server serves fewer bodies at once
    // than asked.
    if (!single_stream_ && x_.new_bytes == 0 && (server_delivers_elsewhere() || served_elsewhere() > 0)) {
      return RequestEnd::of(RequestEndKind::TurnedAway);
    }
    if (note_uri_fault()) return RequestEnd::of(RequestEndKind::Cut);
    return judged(RequestEnd::failed(RequestEndKind::BodyFailed, Outcome::failure(r.error().message())));
  }
  if (!x_.accepted) return RequestEnd::refused(std::move(r->head));
  note_answer_complete();
  if (tr_.segments.stream.from_start()) {
    return RequestEnd::of(RequestEndKind::StreamEnded, position_);
  }
  return judged(RequestEnd::of(RequestEndKind::BodyEnded));
}

// The answer ended where it was to end, having brought new bytes: whatever
// faults its URI had are over.
void Worker::note_answer_complete() {
  if (x_.new_bytes > 0) tr_.uri_pool->note_answered(x_.uri);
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
    case RequestEndKind::TurnedAway: {
      // A head without a body is a fault of that connection: its row is
      // asked for again at once. A URL that keeps doing it rations.
      const std::uint32_t served = served_elsewhere();
      if (!tr_.uri_pool->turned_away(x_.uri, real_clock()->steady_now(), served)) co_return std::nullopt;
      co_return ration_or_refuse(nullptr, served);
    }
    case RequestEndKind::Poor:
      if (auto spent = spend_budget(end.error.message(), end.offset)) co_return spent;
      tr_.pacing.poor_try(id_, real_clock()->steady_now());
      co_return std::nullopt;
    case RequestEndKind::Cut:
    case RequestEndKind::BodyEnded:
    case RequestEndKind::UriRejected:
      co_return std::nullopt;
    case RequestEndKind::Aborted:
      co_return WorkerOutcome::aborted();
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

// The pause of the worker's id; a busy server's wait is not a stall. False
// when the worker was aborted meanwhile.
Task<bool> Worker::wait_turn(SteadyTime not_before) {
  std::optional<ExemptWait> exempt;
  if (tr_.pacing.slot(id_).busy_wait) exempt.emplace(tr_);
  co_return co_await slept_for(not_before - real_clock()->steady_now());
}

// The worker's task goes on when cancelled (an abort throws nothing): it ends
// with WorkerOutcome::aborted() where the abort ends a wait, or, when the
// abort came as a wait had already ended, before its next wait or request.
Task<WorkerOutcome> Worker::run() {
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const auto aborted = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  for (;;) {
    if (tr_.stop_flag.get()) co_return WorkerOutcome::failed(cancelled_error());
    if (tr_.pause_flag.get()) {
      using namespace asio::experimental::awaitable_operators;
      if (aborted()) co_return WorkerOutcome::aborted();
      co_await (tr_.pause_flag.wait_for(false) || tr_.stop_flag.wait_for(true));
      continue;
    }
    const std::optional<std::uint64_t> row_end = held_row_end();
    if (!row_end) co_return WorkerOutcome::yielded();
    if (replaces_) position_ = find_held_row(tr_.segments, *replaces_)->committed;
    if (!single_stream_ && *row_end <= position_) co_return WorkerOutcome::done(*row_end);
    // A URI given up since its try was saved is asked no more.
    if (trial_ && tr_.uri_pool->given_up(trial_->uri)) trial_.reset();
    const SteadyTime not_before = std::max(tr_.pacing.slot(id_).not_before, trial_ ? trial_->at : SteadyTime{});
    if (real_clock()->steady_now() < not_before) {
      if (aborted()) co_return WorkerOutcome::aborted();
      const bool waited = co_await wait_turn(not_before);
      if (!waited) co_return WorkerOutcome::aborted();
      continue;
    }
    if (aborted()) co_return WorkerOutcome::aborted();
    RequestEnd end = co_await request(*row_end);
    if (end.kind == RequestEndKind::Aborted) co_return WorkerOutcome::aborted();
    if (replaces_) {  // a replacement that did not take over
      note_replacement_busy(end);
      co_return WorkerOutcome::yielded();
    }
    if (aborted()) co_return WorkerOutcome::aborted();
    std::optional<WorkerOutcome> outcome = co_await next_move(std::move(end));
    if (!outcome) continue;
    // A failed run: the worker the coordinator starts again waits first.
    if (outcome->kind == WorkerOutcomeKind::Failed && !outcome->fatal) {
      tr_.pacing.poor_try(id_, real_clock()->steady_now());
    }
    co_return std::move(*outcome);
  }
}

}  // namespace worker

Task<WorkerOutcome> segment_worker(SharedTransferPtr t, std::uint32_t worker_id,
                                   AcquiredSegment segment, bool fresh_connection,
                                   std::optional<std::uint32_t> replaces) {
  worker::Worker w(std::move(t), worker_id, segment, fresh_connection, replaces);
  co_return co_await w.run();
}

}  // namespace korvel
