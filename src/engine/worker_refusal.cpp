// Failed requests and refusing statuses: a refusal counts once, in refuse
// (the transfer keeps fewer connections, the id waits as retry_pacing.h
// says); a busy answer from the last URI is waited out; a URI that keeps
// failing is given up, and the last one given up fails the transfer. A URI
// whose connection gets no head, is reset or times out while another URI
// delivers has a fault (uri_pool.h: it rests a while, and is given up only
// when its faults go on): it is the URI that failed, not the server
// rationing its connections, and the worker asks elsewhere at once, or,
// when its fault was the one counted and the URI's try is due within
// kFaultRowKept, tries the URI again then, keeping its row. A head
// left waiting while the same server (the URI's origin) delivers on another
// connection is that server's queue, not a fault of the URI.
#include <utility>

#include <fmt/format.h>

#include "engine/engine_client.h"
#include "engine/probe.h"
#include "engine/worker.h"
#include "platform/clock.h"

namespace korvel::worker {

bool Worker::another_uri_delivers() {
  if (tr_.uri_pool->size() < 2) return false;
  const SteadyTime now = real_clock()->steady_now();
  for (std::uint32_t i = 0; i < tr_.activity.size(); ++i) {
    const WorkerActivity& a = tr_.activity[i];
    // A connection between requests counts by its last one: at the end of a
    // transfer the others may all have finished their rows.
    if (i != id_ && a.uri != x_.uri && !a.uri.empty() && tr_.pacing.delivered_lately(i, now)) {
      return true;
    }
  }
  return false;
}

bool Worker::server_delivers_elsewhere() {
  const SteadyTime now = real_clock()->steady_now();
  for (std::uint32_t i = 0; i < tr_.activity.size(); ++i) {
    if (i != id_ && tr_.pacing.delivered_lately(i, now) && same_origin(tr_.activity[i].uri, x_.uri)) {
      return true;
    }
  }
  return false;
}

std::uint32_t Worker::served_elsewhere() {
  const SteadyTime now = real_clock()->steady_now();
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < tr_.activity.size(); ++i) {
    const WorkerActivity& a = tr_.activity[i];
    if (i != id_ && a.stage == WorkerActivity::Stage::Streaming && a.window_bytes(now) > 0 &&
        same_origin(a.uri, x_.uri)) {
      ++n;
    }
  }
  return n;
}

bool Worker::note_uri_fault() {
  // An answer that brought that much before its end shows a URI that
  // answers: the connection asks again, as after any cut.
  if (x_.new_bytes >= kFaultClearedBytes || !another_uri_delivers()) return false;
  // The connection whose fault counted tries the URI again when it is soon
  // due, keeping its row meanwhile; the others ask elsewhere at once.
  if (auto again = tr_.uri_pool->note_fault(x_.uri, x_.started, x_.head_came, real_clock()->steady_now(),
                                            std::nullopt, x_.new_bytes > 0)) {
    trial_ = Trial{x_.uri, *again};
  }
  return true;
}

// A busy answer of this request's URI while another URI is usable: the URI
// rests for the wait it asks, if that is within the busy limit, and the next
// request goes elsewhere. The connection whose answer counted asks it again
// then, keeping its row meanwhile, when that is soon; after a longer wait the
// URI's next pick asks it. False (nothing noted) when it asks for more.
bool Worker::rest_busy_uri(const HttpHead& head) {
  const Clock& clock = *real_clock();
  const std::optional<std::chrono::nanoseconds> asked =
      busy_wait_within(header_text(head, "retry-after"), 0, tr_.limits.busy_backoff_cap, clock);
  if (!asked) return false;
  if (auto again = tr_.uri_pool->note_fault(x_.uri, x_.started, true, clock.steady_now(), asked)) {
    trial_ = Trial{x_.uri, *again};
  }
  return true;
}

// A replacement that did not take over ends without a next move of its own,
// and the connection it was to replace goes on. When another URI than that
// connection's answered it busy (429, 503), the URI pool learns of it as of
// any busy answer: the URI is capped (its server serves others) or rests, and
// the connection's next replacement goes elsewhere. The transfer's own pacing
// is left alone: no row waited on this answer. (A URI that answered ranges
// whole, or serves another file, was noted with its head. A connection
// without a head is left to the connections that hold rows there: a resting
// URI's tries keep their rhythm.)
void Worker::note_replacement_busy(const RequestEnd& end) {
  if (!replaces_ || end.kind != RequestEndKind::Refused) return;
  if (end.head.status != 429 && end.head.status != 503) return;
  if (x_.uri == worker_activity(tr_, *replaces_).uri || !tr_.uri_pool->other_usable(x_.uri)) return;
  const std::uint32_t served = served_elsewhere();
  if (served > 0 || server_delivers_elsewhere()) {
    ration_uri(&end.head, served);
  } else {
    rest_busy_uri(end.head);
  }
}

// No other URI to turn to and no other connection delivering: what this
// worker meets, the transfer meets.
bool Worker::alone_on_the_uri() {
  return !tr_.uri_pool->other_usable(x_.uri) && !others_delivering(tr_, id_, real_clock()->steady_now());
}

// A request the server does not answer (no connection, no head) while other
// connections deliver ends this worker only. Otherwise the first failures
// since the last new bytes are tried again after the growing pause; the next
// one gives the URI up.
Task<std::optional<WorkerOutcome>> Worker::on_failed_request(Outcome error) {
  const bool queued = x_.deadline == Deadline::Head && server_delivers_elsewhere();
  if (!x_.head_came && !queued && note_uri_fault()) co_return std::nullopt;
  // A connection left in the queue of a server that serves one connection at
  // a time and closes it after its answer: asked again, it would wait there
  // again. The transfer holds to the connections served.
  if (queued && server_closes_connections(tr_, x_.uri)) co_return refuse(nullptr);
  if (!x_.head_came) {
    if (auto shelved = shelve_if_others_deliver()) co_return shelved;
  }
  ++request_failures_;
  if (request_failures_ <= kFailuresRetried) {
    tr_.pacing.poor_try(id_, real_clock()->steady_now());
    co_return std::nullopt;
  }
  // Ranged requests fail where a plain GET may not: one more try as the
  // plain stream before the URI is given up. Not where ranged answers stated
  // another length of the file than the one a plain answer alone stated: the
  // server contradicts itself, and a plain stream may be the wrong file.
  if (alone_on_the_uri()) {
    if (other_total_ && !tr_.size_from_range) {
      const std::string text = fmt::format(fmt::runtime(kContradictingLengthsText), *other_total_,
                                           tr_.segments.total_size);
      co_return WorkerOutcome::failed(Outcome::failure(text), true);
    }
    if (go_plain()) {
      request_failures_ = kFailuresRetried;
      co_return std::nullopt;
    }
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
// connection still has a request out, and the last one gives the URI up.
// Beside another usable URI it is a fault of its URI, resting it for the
// wait it asks (rest_busy_uri). Any other refusing status gives the URI up.
Task<std::optional<WorkerOutcome>> Worker::on_status(const HttpHead& head) {
  const long status = head.status;
  if ((status == 429 || status == 503) && tr_.uri_pool->other_usable(x_.uri)) {
    if (const std::uint32_t served = served_elsewhere(); served > 0 || server_delivers_elsewhere()) {
      co_return ration_or_refuse(&head, served);
    }
    if (rest_busy_uri(head)) co_return std::nullopt;
  }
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

// A refusal of this request's URI while its server serves `served` other
// connections: the URI keeps that many (UriPool::ration), and the row is asked
// for at once from another URI with room; with none, a refusal of the
// transfer (refuse).
std::optional<WorkerOutcome> Worker::ration_or_refuse(const HttpHead* head, std::uint32_t served) {
  if (ration_uri(head, served)) return std::nullopt;
  return refuse(head, served);
}

// The URI's own cap from a refusal (`head`: the busy answer, if one came, whose
// Retry-After says when to come back); whether a URI on another server has
// room for the refused row (UriPool::ration).
bool Worker::ration_uri(const HttpHead* head, std::uint32_t served) {
  const Clock& clock = *real_clock();
  const std::optional<std::string> after = head ? header_text(*head, "retry-after") : std::nullopt;
  const std::optional<std::chrono::nanoseconds> asked =
      after ? busy_wait_within(*after, 0, tr_.limits.busy_backoff_cap, clock) : std::nullopt;
  return tr_.uri_pool->size() > 1 && tr_.uri_pool->ration(x_.uri, served, clock.steady_now(), asked);
}

// A refusal (`head`: the busy answer, if one came): the transfer keeps fewer
// connections, and this id waits before it asks again (retry_pacing.h).
WorkerOutcome Worker::refuse(const HttpHead* head, std::uint32_t served) {
  const Clock& clock = *real_clock();
  const std::optional<std::string> after = head ? header_text(*head, "retry-after") : std::nullopt;
  const auto running = static_cast<std::uint32_t>(held_rows(tr_.segments));
  tr_.pacing.refused(id_, running, after, tr_.limits.busy_backoff_cap, clock.steady_now(),
                     unix_seconds(clock), served);
  return WorkerOutcome::yielded();
}

}  // namespace korvel::worker
