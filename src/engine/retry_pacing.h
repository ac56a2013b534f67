// How a transfer paces its requests after answers that brought nothing or
// little, and when it stops asking. One record per transfer, kept in the
// shared transfer record, so that neither a worker started again nor a
// recycle of every connection starts a count afresh:
//   - per worker id, the tries in a row that brought nothing or little and
//     the time before which that id sends no request: the one growing pause
//     (50 ms doubled per try, at most 3.2 s);
//   - per worker id, the busy answers (429, 503) waited out since the id's
//     last answer worth its request, and since when, with the wait each asks
//     (1 s doubled per earlier one, or the server's Retry-After);
//   - over all workers, the answers in a row that brought nothing or little:
//     the budget whose end fails the transfer;
//   - how many connections the server serves at once: a refusal (a busy
//     answer, no answer at all, a range refused) while another connection
//     delivers is the server's limit, not a failure. The refused worker ends,
//     its row goes back to the table, its id waits the busy curve before it
//     asks again (1 s doubled per refusal since its last answer worth its
//     request, or the server's Retry-After), and the transfer keeps fewer
//     workers than were at work and no more than connections were
//     delivering; one more is tried now and then;
//   - over all workers, the answers in a row that ended where their
//     Content-Range said but brought little: once the rest of the file would
//     take more than kMostShortAnswers of them, ranges do not pay and the
//     transfer goes on as one plain stream.
// The limits of failed requests a worker tries again and of failed runs
// before an id lets its row go are here too.
// An answer is worth its request once it has brought 64 KiB of new bytes or
// has gone on bringing new bytes for a second. Every commit of such an answer,
// on any connection, fills the budget again, and a spent budget ends nothing
// while such a commit is recent: a transfer one of whose connections keeps
// delivering is never failed by the budget, while a server that sends a few
// bytes per answer spends it.
//
// Pure logic on the transfer's executor thread: no I/O, no wait; times are
// passed in, or read from the clock passed in. Error conventions: nothing
// fails; a spent budget is returned as the failure text, a busy URI to give
// up as nullopt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace korvel {

using SteadyTime = std::chrono::steady_clock::time_point;

// An answer worth its request: this many new bytes, or new bytes for this long.
inline constexpr std::uint64_t kWorthwhileBytes = 64 * 1024;
inline constexpr std::chrono::seconds kWorthwhileStreaming{1};
// A commit of a worthwhile answer this recent: a connection is delivering.
inline constexpr std::chrono::seconds kDeliveringWindow{5};
// A connection that delivered new bytes this recently has "delivered in its
// window": a recycle spares it, and the watchdog's speed is measured over it.
inline constexpr std::chrono::seconds kActivityWindow{2};
// The growing pause: the first one and the longest.
inline constexpr std::chrono::milliseconds kFirstRetryPause{50};
inline constexpr std::chrono::milliseconds kRetryPauseCap{3200};
// Busy answers (429, 503) a worker id waits out before its URI counts as failed.
inline constexpr std::uint32_t kBusyRetries = 4;
// The longest wait of a busy answer, and the longest one busy spell is waited out.
inline constexpr std::chrono::seconds kBusyWaitLimit{30};
// Failed requests of each kind (no usable answer, a body broken off, a read
// time-out) a worker tries again; the next one ends the worker.
inline constexpr std::uint32_t kFailuresRetried = 3;
// Consecutive failed runs of one worker id after which its row is let go.
inline constexpr std::uint32_t kFailuresBeforeRelease = 7;
// While other connections deliver, a head that has not come after this long,
// or after four times the slowest head seen when that is longer, is a
// connection the server does not serve (it waits in the server's queue).
inline constexpr std::chrono::seconds kQueuedHeadWait{1};
// How often a connection awaiting its head looks whether others deliver.
inline constexpr std::chrono::milliseconds kHeadLook{100};
// A connection more than the server was seen to serve is tried after this
// long without refusal; every refusal of a tried one doubles it, up to the cap.
inline constexpr std::chrono::seconds kOneMoreAfter{5};
inline constexpr std::chrono::seconds kOneMoreAfterCap{60};
// Answers in a row without worth that end the transfer: this many, or two per
// worker when that is more (every worker may meet one at once, as when a
// server answers every range with the whole file).
inline constexpr std::uint32_t kPoorAnswerBudget = 10;
// Short answers (whole, yet not worth their request) in a row before their
// mean size is judged, and the most answers of that size the rest of the
// file may take before one plain stream is cheaper.
inline constexpr std::uint32_t kShortAnswersJudged = 8;
inline constexpr std::uint64_t kMostShortAnswers = 1024;

// The pause before the next try after the n-th try in a row (n from 1) that
// brought nothing or little.
std::chrono::milliseconds retry_pause(std::uint32_t n);

// Whether an answer with `new_bytes`, the first of them `delivering` ago, is
// worth its request.
bool worth_its_request(std::uint64_t new_bytes, std::chrono::nanoseconds delivering);

// The budget of a transfer with `workers` workers.
std::uint32_t poor_answer_budget(std::uint64_t workers);

// Why an answer without worth ended, for the budget's text: "body cut before
// any new byte", "body ended after 10 new bytes", ...
std::string poor_answer_cause(bool cut, std::uint64_t new_bytes);

// "server sent no new byte in {count} answers in a row (last: {cause})", or,
// when those answers brought some bytes,
// "server sent too few new bytes in {count} answers in a row (last: {cause})".
std::string poor_answers_text(std::uint32_t count, bool some_bytes, std::string_view cause);

// The wait a busy answer asks for: its Retry-After (seconds, or an HTTP date
// against `now_unix`), else 1 s doubled per earlier busy answer, at most
// `cap`. Every value is clamped before any arithmetic: a date in the year
// 9999 or a count of seconds near 2^64 is the cap.
std::chrono::nanoseconds busy_wait_asked(std::optional<std::string_view> retry_after,
                                         std::uint32_t retries_before, std::chrono::nanoseconds cap,
                                         std::int64_t now_unix);

// The wait a busy answer with this Retry-After text asks (busy_wait_asked
// after `retries_before` such answers, a date read against `clock`'s wall
// time), or nullopt when that is more than `cap`.
std::optional<std::chrono::nanoseconds> busy_wait_within(std::optional<std::string_view> retry_after,
                                                         std::uint32_t retries_before,
                                                         std::chrono::nanoseconds cap, const Clock& clock);

// One worker id's account.
struct RetrySlot {
  std::uint32_t poor_tries = 0;    // tries in a row without worth
  std::uint32_t busy_answers = 0;  // busy answers waited out
  SteadyTime busy_since{};         // the first of them
  SteadyTime not_before{};         // no request before this time
  bool busy_wait = false;          // `not_before` is a busy server's wait
  std::uint32_t refusals = 0;      // refusals while others delivered
  std::optional<SteadyTime> delivered;  // its last worthwhile commit
};

class RetryPacing {
 public:
  // Worker `id` tried and got nothing or little: its next request waits the
  // growing pause.
  void poor_try(std::uint32_t id, SteadyTime now);
  // A commit of an answer to worker `id` that is worth its request: the id's
  // pause and busy count start afresh, and the budget is full again.
  void worthwhile(std::uint32_t id, SteadyTime now);
  // The budget is full again (the transfer started over).
  void refill();
  // Counts an answer without worth while `workers` workers hold rows; returns
  // the failure text once the budget is spent and no connection is
  // delivering. The budget is sized for the most workers seen at once.
  std::optional<std::string> spend(std::uint64_t workers, std::string_view cause,
                                   std::uint64_t new_bytes, SteadyTime now);
  // A busy answer to worker `id` with this Retry-After text: the wait before
  // the id's next request (busy_wait_asked), at most what is left of `limit`
  // since the first busy answer; nullopt when the URI is to be given up
  // instead (after kBusyRetries such waits, or once `limit` has passed).
  std::optional<std::chrono::nanoseconds> busy(std::uint32_t id,
                                               std::optional<std::string_view> retry_after,
                                               std::chrono::nanoseconds limit, SteadyTime now,
                                               std::int64_t now_unix);
  // Worker `id`'s account as it stands (a fresh one for an id never seen).
  RetrySlot slot(std::uint32_t id) const;

  // Whether worker `id`'s last worthwhile commit is within the delivering window.
  bool delivered_lately(std::uint32_t id, SteadyTime now) const;
  // Ids other than `id` that delivered lately.
  std::uint32_t delivering_besides(std::uint32_t id, SteadyTime now) const;
  // The server refused worker `id` (busy, no answer, range refused) while
  // others deliver and `running` workers (this one included) were at work:
  // the cap becomes the connections delivering, and fewer than were running
  // (at least 1, never more than it was); a refused connection tried beyond
  // the old cap doubles the time before the next try. The id waits the busy
  // curve (busy_wait_asked with this Retry-After text, at most `limit`)
  // before its next request. `served`: connections the server streams to
  // now besides `id`, which the cap keeps though not delivering yet.
  void refused(std::uint32_t id, std::uint32_t running, std::optional<std::string_view> retry_after,
               std::chrono::nanoseconds limit, SteadyTime now, std::int64_t now_unix,
               std::uint32_t served = 0);
  // An answer that ended where its Content-Range said with `new_bytes`, not
  // worth its request, while `missing` bytes of the file are still to come:
  // returns whether ranges stopped paying (the rest would take more than
  // kMostShortAnswers answers of the mean size of the last ones).
  bool ranges_stop_paying(std::uint64_t new_bytes, std::uint64_t missing);
  // The most workers to run of `connections`.
  std::uint32_t connection_cap(std::uint32_t connections) const;
  // Raises the cap by one when it is below `connections` and the time for
  // one more has come since the cap last changed; returns whether it did.
  bool try_one_more(std::uint32_t connections, SteadyTime now);
  // A head came after `waited`: the longest one so far sets how long a head
  // may take while other connections deliver (kQueuedHeadWait).
  void head_came(std::chrono::nanoseconds waited);
  std::chrono::nanoseconds queued_head_wait() const;
  // How long the last head took: what a request sent now waits before its
  // first byte (a slow link's queue lies in front of it as well).
  std::chrono::nanoseconds last_head_wait() const { return last_head_; }
  // How long the quickest head took (0 before the first): the wait with no
  // queue in front of the link.
  std::chrono::nanoseconds shortest_head_wait() const {
    return shortest_head_.value_or(std::chrono::nanoseconds{0});
  }

 private:
  RetrySlot& at(std::uint32_t id);

  std::vector<RetrySlot> slots_;
  std::uint32_t poor_answers_ = 0;  // in a row, over all workers
  std::uint64_t poor_bytes_ = 0;    // new bytes those answers brought
  std::uint32_t short_answers_ = 0;  // in a row, over all workers
  std::uint64_t short_bytes_ = 0;    // new bytes those answers brought
  std::uint32_t budget_ = kPoorAnswerBudget;
  std::optional<SteadyTime> delivered_;  // the last worthwhile commit
  std::optional<std::uint32_t> cap_;     // none until the first refusal
  SteadyTime cap_changed_{};
  bool trying_one_more_ = false;         // the cap was raised since the last refusal
  std::chrono::seconds one_more_after_ = kOneMoreAfter;
  std::chrono::nanoseconds slowest_head_{0};
  std::chrono::nanoseconds last_head_{0};
  std::optional<std::chrono::nanoseconds> shortest_head_;
};

}  // namespace korvel
