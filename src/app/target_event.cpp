#include "app/target_event.h"

#include "core/url.h"
#include "events/json_writer.h"
#include "events/redaction.h"

namespace korvel {

std::string write_target_classified_event(std::string_view target, double timestamp,
                                          const TargetSummary& summary) {
  RedactingSerializer out(current_redactor());
  out.begin_object();
  ObjectWriter w(out);
  w.write_str_field("event", "target_classified");
  w.write_f64_field("timestamp", timestamp);
  w.write_str_field("target", masked_url_text(target));
  w.write_str_field("target_type", summary.target_type);
  w.write_str_field("clean_url", masked_url_text(summary.clean_url));
  w.write_opt_str_field("filename_hint", summary.filename_hint);
  w.write_opt_i64_field("content_length", summary.content_length);
  w.write_opt_bool_field("accept_ranges", summary.accept_ranges);
  out.end_object();
  return std::move(out).take() + "\n";
}

TargetClassifiedRecord target_classified_record(std::string_view target, const TargetSummary& summary) {
  TargetClassifiedRecord record;
  record.target = masked_url_text(target);
  record.target_type = summary.target_type;
  record.clean_url = masked_url_text(summary.clean_url);
  record.filename_hint = summary.filename_hint;
  record.content_length = summary.content_length;
  record.accept_ranges = summary.accept_ranges;
  return record;
}

}  // namespace korvel
