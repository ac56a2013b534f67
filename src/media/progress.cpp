#include "media/progress.h"

#include "events/json_text.h"
#include "events/redaction.h"
#include "events/unix_time.h"

namespace korvel {

namespace {

// Appends one object entry, masking a sensitive key's value.
class LineWriter {
 public:
  explicit LineWriter(Redactor redactor) : redactor_(std::move(redactor)) { out_ = "{"; }

  void text(std::string_view key, std::string_view value) {
    if (begin(key)) append_json_quoted(out_, scrub_text(redactor_, value));
  }
  void integer(std::string_view key, std::uint64_t value) {
    if (begin(key)) out_ += std::to_string(value);
  }
  void number(std::string_view key, double value) {
    if (begin(key)) append_json_number(out_, value);
  }
  std::string finish() { return std::move(out_) + "}\n"; }

 private:
  // Writes the separator and key; false when the value was masked instead.
  bool begin(std::string_view key) {
    if (out_.size() > 1) out_ += ", ";
    append_json_quoted(out_, key);
    out_ += ": ";
    if (!is_sensitive_key(key)) return true;
    append_json_quoted(out_, kRedactedMask);
    return false;
  }

  Redactor redactor_;
  std::string out_;
};

}  // namespace

std::string media_progress_line(const MediaProgress& progress, std::string_view title,
                                double timestamp) {
  LineWriter w(current_redactor());
  w.text("event", "progress");
  w.number("timestamp", timestamp);
  w.text("title", title);
  w.integer("downloaded_bytes", progress.downloaded_bytes);
  if (progress.total_bytes) {
    w.integer("total_bytes", *progress.total_bytes);
    if (*progress.total_bytes != 0) {
      // Divide first, then scale: this is the order the displayed digits follow.
      const double ratio = static_cast<double>(progress.downloaded_bytes) /
                           static_cast<double>(*progress.total_bytes);
      w.number("percent", ratio * 100.0);
    }
  }
  w.number("speed_bps", static_cast<double>(progress.speed_bps));
  if (progress.eta_seconds) w.number("eta_seconds", *progress.eta_seconds);
  return w.finish();
}

void progress_frame_to_event(const MediaProgress& progress, std::string_view title,
                             MediaProgressSink& sink) {
  sink.emit_line(media_progress_line(progress, title, unix_time_seconds()));
}

}  // namespace korvel
