#include "engine/retry_pacing.h"

#include <algorithm>

#include <fmt/format.h>

namespace korvel {

std::chrono::milliseconds retry_pause(std::uint32_t n) {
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

void RetryPacing::poor_try(std::uint32_t id, SteadyTime now) {
  RetrySlot& s = at(id);
  ++s.poor_tries;
  s.not_before = now + retry_pause(s.poor_tries);
  s.busy_wait = false;
}

void RetryPacing::worthwhile(std::uint32_t id, SteadyTime now) {
  at(id) = RetrySlot{};
  delivered_ = now;
  refill();
}

void RetryPacing::refill() {
  poor_answers_ = 0;
  poor_bytes_ = 0;
}

std::optional<std::string> RetryPacing::spend(std::uint64_t workers, std::string_view cause,
                                              std::uint64_t new_bytes, SteadyTime now) {
  ++poor_answers_;
  poor_bytes_ += new_bytes;
  budget_ = std::max(budget_, poor_answer_budget(workers));
  const bool delivering = delivered_ && now - *delivered_ < kDeliveringWindow;
  if (poor_answers_ < budget_ || delivering) return std::nullopt;
  return poor_answers_text(budget_, poor_bytes_ != 0, cause);
}

std::optional<std::chrono::nanoseconds> RetryPacing::busy(std::uint32_t id,
                                                          std::chrono::nanoseconds asked,
                                                          std::chrono::nanoseconds limit,
                                                          SteadyTime now) {
  RetrySlot& s = at(id);
  if (s.busy_answers == 0) s.busy_since = now;
  const std::chrono::nanoseconds waited = now - s.busy_since;
  if (s.busy_answers >= kBusyRetries || waited >= limit) return std::nullopt;
  const std::chrono::nanoseconds wait = std::min(asked, limit - waited);
  ++s.busy_answers;
  s.not_before = now + wait;
  s.busy_wait = true;
  return wait;
}

const RetrySlot& RetryPacing::slot(std::uint32_t id) { return at(id); }

RetrySlot& RetryPacing::at(std::uint32_t id) {
  if (id >= slots_.size()) slots_.resize(id + 1);
  return slots_[id];
}

}  // namespace korvel
