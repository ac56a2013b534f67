/*
 * Decides how long a worker waits before its next request, how many workers may run and when to
 * give up, from counts kept per worker id and over the whole transfer. Poor tries set an id's
 * `not_before` by the growing pause, busy answers and refusals by the busy curve; one worthwhile
 * commit clears that id's slot and the shared counts. The connection cap stands apart: a refusal
 * can lower it, try_one_more raises it, and a worthwhile commit leaves it alone.
 */
#include "engine/retry_pacing.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/http_date.h"
#include "core/text.h"
#include "engine/content_range.h"

namespace korvel {

namespace {

// Whether a delivery at `at` is recent enough to count as delivering now.
bool within_delivering_window(std::optional<SteadyTime> at, SteadyTime now) {
  return at && now - *at < kDeliveringWindow;
}

}  // namespace

std::chrono::milliseconds retry_pause(std::uint32_t n) {
  // The shift stops at 16 so that a long run of failures cannot overflow; the cap already rules
  // from n = 7 (50 ms * 64 = 3200 ms).
  const std::uint32_t doublings = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 16);
  const std::chrono::milliseconds pause = kFirstRetryPause * (std::int64_t{1} << doublings);
  return std::min(pause, kRetryPauseCap);
}

bool worth_its_request(std::uint64_t new_bytes, std::chrono::nanoseconds delivering) {
  return new_bytes >= kWorthwhileBytes || (new_bytes > 0 && delivering >= kWorthwhileStreaming);
}

std::uint32_t poor_answer_budget(std::uint64_t workers) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(2 * workers, kPoorAnswerBudget, 1000));
}

std::string poor_answer_cause(bool cut, std::uint64_t new_bytes) {
  if (new_bytes == 0) return cut ? "body cut before any new byte" : "body ended without a new byte";
  return fmt::format("body {} after {} new byte{}", cut ? "cut" : "ended", new_bytes,
                     new_bytes == 1 ? "" : "s");
}

std::string poor_answers_text(std::uint32_t count, bool some_bytes, std::string_view cause) {
  return fmt::format("server sent {} in {} answers in a row (last: {})",
                     some_bytes ? "too few new bytes" : "no new byte", count, cause);
}

std::chrono::nanoseconds busy_wait_asked(std::optional<std::string_view> retry_after,
                                         std::uint32_t retries_before, std::chrono::nanoseconds cap,
                                         std::int64_t now_unix) {
  // Whole seconds, each bounded by the cap's before it becomes a duration.
  const std::int64_t cap_secs = std::max<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(cap).count(), 0);
  std::int64_t secs = std::min<std::int64_t>(std::int64_t{1} << std::min(retries_before, 40u), cap_secs);
  // A text that is neither a count nor a date leaves the doubled wait standing.
  if (retry_after) {
    const std::string_view text = trim_ascii(*retry_after);
    const std::optional<std::uint64_t> count =
        !text.empty() && text.front() != '+' ? parse_content_length(text) : std::nullopt;
    if (count) {
      secs = static_cast<std::int64_t>(std::min<std::uint64_t>(*count, static_cast<std::uint64_t>(cap_secs)));
    } else if (const std::optional<std::int64_t> when = parse_http_date(text)) {
      // A date already past pulls `now` back to the date itself, so the wait is 0 and not
      // negative.
      const std::int64_t now = std::clamp<std::int64_t>(now_unix, 0, *when);
      secs = std::min(*when - now, cap_secs);
    }
  }
  // `cap_secs` was rounded up: a cap of 1.5 s lets 2 s through to here, and this brings it back.
  return std::min<std::chrono::nanoseconds>(std::chrono::seconds(secs), cap);
}

std::optional<std::chrono::nanoseconds> busy_wait_within(std::optional<std::string_view> retry_after,
                                                         std::uint32_t retries_before,
                                                         std::chrono::nanoseconds cap, const Clock& clock) {
  // Asked up to twice the cap, so that a wait past it shows.
  const std::chrono::nanoseconds asked =
      busy_wait_asked(retry_after, retries_before, 2 * cap, unix_seconds(clock));
  // With a cap of 30 s, a Retry-After of 45 arrives as 45 s and is turned down; clamped to 30 s it
  // would have passed.
  if (asked > cap) return std::nullopt;
  return asked;
}

void RetryPacing::poor_try(std::uint32_t id, SteadyTime now) {
  RetrySlot& s = at(id);
  ++s.poor_tries;
  s.not_before = now + retry_pause(s.poor_tries);
  s.busy_wait = false;
}

void RetryPacing::worthwhile(std::uint32_t id, SteadyTime now) {
  // Clears the refusals and `not_before` too, so the id may ask again at once.
  at(id) = RetrySlot{};
  at(id).delivered = now;
  delivered_ = now;
  refill();
}

void RetryPacing::refill() {
  poor_answers_ = 0;
  poor_bytes_ = 0;
  short_answers_ = 0;
  short_bytes_ = 0;
}

bool RetryPacing::ranges_stop_paying(std::uint64_t new_bytes, std::uint64_t missing) {
  ++short_answers_;
  short_bytes_ += new_bytes;
  if (short_answers_ < kShortAnswersJudged) return false;
  // Eight answers with 8000 bytes in all give a mean of 1000; 2,000,000 missing bytes would take
  // 2000 more, above 1024. The floor of 1 avoids a division by zero.
  const std::uint64_t mean = std::max<std::uint64_t>(short_bytes_ / short_answers_, 1);
  return missing / mean > kMostShortAnswers;
}

std::optional<std::string> RetryPacing::spend(std::uint64_t workers, std::string_view cause,
                                              std::uint64_t new_bytes, SteadyTime now) {
  ++poor_answers_;
  poor_bytes_ += new_bytes;
  budget_ = std::max(budget_, poor_answer_budget(workers));
  // The count goes on while a connection delivers, so the first poor answer after that window can
  // fail the transfer at once.
  if (poor_answers_ < budget_ || within_delivering_window(delivered_, now)) return std::nullopt;
  return poor_answers_text(budget_, poor_bytes_ != 0, cause);
}

std::optional<std::chrono::nanoseconds> RetryPacing::busy(
    std::uint32_t id, std::optional<std::string_view> retry_after, std::chrono::nanoseconds limit,
    SteadyTime now, std::int64_t now_unix) {
  RetrySlot& s = at(id);
  const std::chrono::nanoseconds asked = busy_wait_asked(retry_after, s.busy_answers, limit, now_unix);
  if (s.busy_answers == 0) s.busy_since = now;
  const std::chrono::nanoseconds waited = now - s.busy_since;
  if (s.busy_answers >= kBusyRetries || waited >= limit) return std::nullopt;
  // With a limit of 30 s and a Retry-After of 20 each time, the first wait is 20 s, the second is
  // cut to 10 s, and the next answer gives nullopt.
  const std::chrono::nanoseconds wait = std::min(asked, limit - waited);
  ++s.busy_answers;
  s.not_before = now + wait;
  s.busy_wait = true;
  return wait;
}

RetrySlot RetryPacing::slot(std::uint32_t id) const {
  return id < slots_.size() ? slots_[id] : RetrySlot{};
}

bool RetryPacing::delivered_lately(std::uint32_t id, SteadyTime now) const {
  return within_delivering_window(slot(id).delivered, now);
}

std::uint32_t RetryPacing::delivering_besides(std::uint32_t id, SteadyTime now) const {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    if (i != id && delivered_lately(i, now)) ++n;
  }
  return n;
}

void RetryPacing::refused(std::uint32_t id, std::uint32_t running,
                          std::optional<std::string_view> retry_after, std::chrono::nanoseconds limit,
                          SteadyTime now, std::int64_t now_unix, std::uint32_t served) {
  RetrySlot& s = at(id);
  s.not_before = now + busy_wait_asked(retry_after, s.refusals, limit, now_unix);
  s.busy_wait = true;
  ++s.refusals;
  // At least 1, which keeps the clamp below in order. With 4 running and 2 others delivering, the
  // cap becomes 2.
  const std::uint32_t fewer = running > 1 ? running - 1 : 1;
  const std::uint32_t delivering =
      std::clamp<std::uint32_t>(std::max(delivering_besides(id, now), served), 1, fewer);
  if (trying_one_more_) {
    one_more_after_ = std::min<std::chrono::seconds>(2 * one_more_after_, kOneMoreAfterCap);
    trying_one_more_ = false;
  }
  if (!cap_ || delivering < *cap_) cap_ = delivering;
  // Restarted even when the cap stays as it was, so try_one_more counts from the latest refusal.
  cap_changed_ = now;
}

std::uint32_t RetryPacing::connection_cap(std::uint32_t connections) const {
  return cap_ ? std::min(*cap_, connections) : connections;
}

bool RetryPacing::try_one_more(std::uint32_t connections, SteadyTime now) {
  if (!cap_ || *cap_ >= connections || now - cap_changed_ < one_more_after_) return false;
  ++*cap_;
  cap_changed_ = now;
  trying_one_more_ = true;
  return true;
}

void RetryPacing::head_came(std::chrono::nanoseconds waited) {
  slowest_head_ = std::max(slowest_head_, waited);
  shortest_head_ = std::min(shortest_head_.value_or(waited), waited);
  last_head_ = waited;
}

std::chrono::nanoseconds RetryPacing::queued_head_wait() const {
  // A slowest head of 200 ms leaves the 1 s floor; one of 400 ms gives 1.6 s.
  return std::max<std::chrono::nanoseconds>(kQueuedHeadWait, 4 * slowest_head_);
}

RetrySlot& RetryPacing::at(std::uint32_t id) {
  // Growing may move the slots, so a reference from an earlier call holds only until a new highest
  // id comes in.
  if (id >= slots_.size()) slots_.resize(id + 1);
  return slots_[id];
}

}  // namespace korvel
