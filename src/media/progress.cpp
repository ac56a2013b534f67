/*
 * Turns one progress report from the media worker into a line of JSON text and hands it to a sink.
 * progress_frame_to_event supplies the current time, media_progress_line fills the record and
 * computes the percentage, and the record is serialised with the current redactor. Nothing is kept
 * from one report to the next.
 */
#include "media/progress.h"

#include "events/event_record.h"
#include "events/record_json.h"
#include "events/redaction.h"
#include "events/unix_time.h"

namespace korvel {

namespace {

// The worker's progress line: the counts as the worker sent them, each
// unknown value left out.
#define KORVEL_MEDIA_PROGRESS_LINE_FIELDS(F)                \
  KORVEL_EVENT_HEAD(F, "progress")                          \
  F(std::string, title, {})                                 \
  F(std::uint64_t, downloaded_bytes, 0)                     \
  F(std::optional<std::uint64_t>, total_bytes, {}, omitted) \
  F(std::optional<double>, percent, {}, omitted)            \
  F(double, speed_bps, 0.0)                                 \
  F(std::optional<double>, eta_seconds, {}, omitted)
KORVEL_RECORD(MediaProgressLine, KORVEL_MEDIA_PROGRESS_LINE_FIELDS)

std::optional<double> percent_of(const MediaProgress& progress) {
  // An unknown total and a total of 0 both give no percentage, which also keeps the division below
  // from dividing by zero.
  if (!progress.total_bytes || *progress.total_bytes == 0) return std::nullopt;
  // Divide first, then scale: this is the order the displayed digits follow.
  const double ratio = static_cast<double>(progress.downloaded_bytes) /
                       static_cast<double>(*progress.total_bytes);
  // 50 of 200 bytes gives 0.25 and then 25.0. The result is not capped, so 300 of 200 gives 150.0.
  return ratio * 100.0;
}

}  // namespace

std::string media_progress_line(const MediaProgress& progress, std::string_view title,
                                double timestamp) {
  // Designated initializers must follow the declaration order of the fields, so a change of order
  // in the macro list has to be made here too.
  const MediaProgressLine line{.timestamp = timestamp,
                               .title = std::string(title),
                               .downloaded_bytes = progress.downloaded_bytes,
                               .total_bytes = progress.total_bytes,
                               .percent = percent_of(progress),
                               .speed_bps = static_cast<double>(progress.speed_bps),
                               .eta_seconds = progress.eta_seconds};
  return record_json_line(line, current_redactor());
}

void progress_frame_to_event(const MediaProgress& progress, std::string_view title,
                             MediaProgressSink& sink) {
  // The clock is read here, once per report, so media_progress_line can be called with a fixed
  // timestamp.
  sink.emit_line(media_progress_line(progress, title, unix_time_seconds()));
}

}  // namespace korvel
