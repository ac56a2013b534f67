/*
 * Turns the engine's transfer callbacks into output. Each snapshot passes through on_progress,
 * which records the first sample and the destination in SharedProgress, may retitle the sink, and
 * then draws; on_finished builds a completed snapshot and goes through the same draw. Drawing
 * converts the snapshot to a ProgressRecord and needs both print_progress and an output sink. The
 * notices skip that path and become event records or text lines, depending on json_mode. Without
 * an output sink nothing is written, but SharedProgress is still filled.
 */
#include "app/progress_sink.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "app/app.h"
#include "app/transfer_rounding.h"
#include "core/text.h"
#include "events/event_record.h"
#include "events/progress_display.h"
#include "watchdog/event.h"

namespace korvel {
namespace {

constexpr ProgressLayout kSinkLayout{24, 16};

std::int32_t saturate_i32(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(v > kMax ? kMax : v);
}

// The snapshot's own total wins over expected_size, and a total above kI64Max is treated as
// unknown. With 250 of 1000 bytes at 300 bytes per second, percent is 25.0 and the remaining 750
// bytes give an ETA of 2.5 seconds. Percent and ETA stay unset when the total is unknown or 0, and
// the ETA also when the speed is 0.
ProgressRecord progress_record(const ProgressSnapshot& snapshot,
                               std::optional<std::uint64_t> expected_size, const std::string& title) {
  std::optional<std::uint64_t> total = snapshot.total();
  if (!total) total = expected_size;
  if (total && *total > kI64Max) total.reset();

  const std::uint64_t downloaded = std::min(snapshot.downloaded_bytes, kI64Max);
  ProgressRecord record;
  record.title = title;
  record.downloaded_bytes = static_cast<std::int64_t>(downloaded);
  if (total) record.total_bytes = static_cast<std::int64_t>(*total);
  if (total && *total > 0) {
    const double t = static_cast<double>(*total);
    const double d = static_cast<double>(downloaded);
    record.percent = round_decimals(d * 100.0 / t, 1);
    if (snapshot.speed_bps != 0) {
      // More bytes than the total leaves 0 remaining; the unsigned subtraction would otherwise
      // wrap to a huge number.
      const double remaining = *total > downloaded ? static_cast<double>(*total - downloaded) : 0.0;
      record.eta_seconds = round_decimals(remaining / static_cast<double>(snapshot.speed_bps), 1);
    }
  }
  record.speed_bps = static_cast<double>(snapshot.speed_bps);
  record.connections = saturate_i32(snapshot.connections);
  return record;
}

}  // namespace

void SharedProgress::keep_first(const FirstProgress& record) {
  std::lock_guard lock(mutex_);
  if (!first_) first_ = record;
}

std::optional<FirstProgress> SharedProgress::content() const {
  std::lock_guard lock(mutex_);
  return first_;
}

// Unlike keep_first, the latest destination replaces the earlier one.
void SharedProgress::keep_dest(const std::filesystem::path& dest) {
  std::lock_guard lock(mutex_);
  dest_ = dest;
}

std::filesystem::path SharedProgress::dest() const {
  std::lock_guard lock(mutex_);
  return dest_;
}

// A clock set before the Unix epoch reads as 0, so the display never gets a negative time.
double display_clock_seconds(const Clock& clock) {
  const auto since = clock.now().time_since_epoch();
  const double secs = std::chrono::duration<double>(since).count();
  return secs < 0 ? 0.0 : secs;
}

TransferProgressSink::TransferProgressSink(ProgressSinkParts parts,
                                           std::shared_ptr<const Clock> clock)
    : parts_(std::move(parts)), clock_(std::move(clock)) {
  // Guarantees a slot, since on_progress and on_finished dereference it without a check.
  if (!parts_.shared_progress) parts_.shared_progress = std::make_shared<SharedProgress>();
}

void TransferProgressSink::on_progress(const ProgressSnapshot& snapshot) {
  parts_.shared_progress->keep_first(
      FirstProgress{snapshot.total(), snapshot.downloaded_bytes, snapshot.speed_bps});
  if (!snapshot.dest.empty()) parts_.shared_progress->keep_dest(snapshot.dest);
  // The current title is the fallback, so a snapshot without a file name keeps the last name shown
  // instead of clearing it.
  if (parts_.title_names_dest) parts_.title = progress_title(snapshot.dest, parts_.title);
  draw(snapshot);
}

void TransferProgressSink::on_finished(std::uint64_t size, double avg_speed_bps) {
  ProgressSnapshot finished;
  finished.total_known = true;
  finished.total_bytes = size;
  finished.downloaded_bytes = size;
  double rate = std::min(avg_speed_bps, 9.0e18);  // NaN stays NaN, and gives 0 below
  // The average spreads the whole file over this run's time; a resumed
  // transfer fetched only what its first sample did not hold yet.
  const std::optional<FirstProgress> first = parts_.shared_progress->content();
  // With size 1000, a first sample at 400 bytes and an average of 200, 600 bytes were fetched and
  // the rate becomes 120. The inner min keeps a first sample larger than the file from wrapping
  // the subtraction. Without a first sample the average is used as given.
  if (first && size > 0) {
    const std::uint64_t fetched = size - std::min(first->downloaded_bytes, size);
    rate *= static_cast<double>(fetched) / static_cast<double>(size);
  }
  // Adding 0.5 rounds to the nearest whole byte. The cap above keeps the value inside the uint64
  // range, and the test sends NaN, zero and negative rates to 0.
  finished.speed_bps = rate > 0 ? static_cast<std::uint64_t>(rate + 0.5) : 0;
  finished.status = TransferStatus::Completed;
  draw(finished);
}

void TransferProgressSink::draw(const ProgressSnapshot& snapshot) {
  if (!parts_.print_progress || !parts_.output_sink) return;
  const ProgressRecord record = progress_record(snapshot, parts_.expected_size, parts_.title);
  std::string text = render_progress_table(kSinkLayout, record, display_clock_seconds(*clock_));
  text += '\n';
  parts_.output_sink->write_progress(text);
}

void TransferProgressSink::on_watchdog_action(const WatchdogAction& action) {
  // JSON records go out even when print_progress is off; the text line needs it on.
  if (action.action == WatchdogActionType::none || !parts_.output_sink) return;
  if (parts_.json_mode) {
    emit_event(*parts_.output_sink, true, watchdog_action_event(action));
    return;
  }
  if (!parts_.print_progress) return;
  parts_.output_sink->write_line(
      fmt::format("watchdog: {} \u2014 {}\n", to_text(action.action), action.reason));
}

std::string progress_title(const std::filesystem::path& dest, std::string_view fallback) {
  const std::filesystem::path name = dest.filename();
  if (name.empty()) return std::string(fallback);
  return utf8_lossy(name.string());
}

void TransferProgressSink::on_state_not_saved(const std::string& error) {
  if (!parts_.output_sink) return;
  emit_event(*parts_.output_sink, parts_.json_mode, ErrorRecord{.message = "resume state not saved: " + error});
}

namespace {

// Lengths beyond the signed 64-bit range are clamped to its maximum, whereas progress_record drops
// such a total.
std::int64_t as_record_length(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// The three notices below are one record each, written as its JSON line or
// as its human line (render_event_line): masked, and one line whatever the
// texts hold.
void TransferProgressSink::on_mirror_rejected(const RejectedUri& mirror) {
  if (!parts_.output_sink) return;
  emit_event(*parts_.output_sink, parts_.json_mode,
             MirrorRejectedRecord{.mirror_url = mirror.url,
                                  .reason = mirror.reason,
                                  .expected_length = as_record_length(mirror.expected_length),
                                  .mirror_length = as_record_length(mirror.stated_length)});
}

void TransferProgressSink::on_state_not_continued(const std::string& line) {
  if (!parts_.output_sink) return;
  emit_event(*parts_.output_sink, parts_.json_mode,
             ResilienceEventRecord{.event_type = "resume_state_not_continued", .reason = line});
}

void TransferProgressSink::on_resume_note(const ResumeNote& note) {
  if (!parts_.output_sink) return;
  if (parts_.json_mode) {
    // note.kind indexes this table directly, so its order and length must follow the enumerators
    // of that kind.
    static constexpr std::string_view kTypes[] = {"resume_bytes_fetched_again", "resume_state_unsealed",
                                                  "resume_key_mended"};
    emit_event(*parts_.output_sink, true,
               ResilienceEventRecord{.event_type = std::string(kTypes[static_cast<std::size_t>(note.kind)]),
                                     .reason = note.line});
    return;
  }
  parts_.output_sink->write_line(note.line + "\n");
}

void TransferProgressSink::on_mirror_dropped(const DroppedUri& mirror) {
  if (!parts_.output_sink) return;
  // Clamps before the cast, as a count above 2147483647 does not fit the record's signed field.
  const auto answers = static_cast<std::int32_t>(
      std::min<std::uint32_t>(mirror.answers, std::numeric_limits<std::int32_t>::max()));
  emit_event(*parts_.output_sink, parts_.json_mode,
             MirrorDroppedRecord{.mirror_url = mirror.url, .failures = answers, .reason = mirror.reason});
}

std::unique_ptr<TransferProgressSink> ProgressSinkFactory::make_progress_sink(
    const std::string& title, std::optional<std::uint64_t> expected_size) const {
  ProgressSinkParts parts;
  parts.expected_size = expected_size;
  parts.title = title;
  parts.output_sink = output_sink_;
  parts.shared_progress = std::make_shared<SharedProgress>();
  parts.print_progress = true;
  parts.json_mode = false;
  return std::make_unique<TransferProgressSink>(std::move(parts));
}

std::unique_ptr<TransferProgressSink> ProgressSinkFactory::into_progress_sink(
    const std::string& title, std::optional<std::uint64_t> expected_size) && {
  auto sink = make_progress_sink(title, expected_size);
  // Released only after the sink has taken its own reference; resetting first would give the sink
  // a null output and silence it. Sinks made from this factory afterwards have no output.
  output_sink_.reset();
  return sink;
}

}  // namespace korvel
