// The info arm: how one target would be treated, without contacting it. The
// target is classified without a header probe and announced with the same
// target_classified line the download road writes, then an info line. A URL
// password is shown masked (user:***@host) in every line.
#include "app/command_arms.h"
#include "app/target_event.h"
#include "app/target_summary.h"
#include "core/text.h"
#include "core/url.h"
#include "events/json_writer.h"
#include "events/redaction.h"
#include "events/unix_time.h"
#include "net/isp.h"
#include "net/routing.h"

namespace korvel {

namespace {

std::string info_json_line(const std::string& target, const TargetSummary& summary) {
  RedactingSerializer out(current_redactor());
  out.begin_object();
  ObjectWriter w(out);
  w.write_str_field("event", "info");
  w.write_f64_field("timestamp", unix_time_seconds());
  w.write_str_field("target", masked_url_text(target));
  w.write_object_field("properties", [&](ObjectWriter& p) {
    p.write_str_field("Classification", ascii_upper(summary.target_type));
    p.write_str_field("Resolved URL", masked_url_text(summary.clean_url));
    if (summary.filename_hint) p.write_str_field("Filename Hint", *summary.filename_hint);
  });
  out.end_object();
  return std::move(out).take() + "\n";
}

}  // namespace

int run_info_arm(const CommandContext& ctx, const AppCommand::Info& cmd) {
  ctx.app.resolved_isp = resolve_isp_option(effective_isp(ctx.app.config));
  const ClassifiedTarget classified = classify_target(cmd.target, std::nullopt, StreamingSiteCheck{});
  const TargetSummary summary = summarize_target(cmd.target, classified);
  if (ctx.json) {
    ctx.app.output->write_line(write_target_classified_event(cmd.target, unix_time_seconds(), summary));
    ctx.app.output->write_line(info_json_line(cmd.target, summary));
    return 0;
  }
  emit_event(ctx.app, ctx.json, target_classified_record(cmd.target, summary));
  JsonValue properties = JsonValue::object();
  properties["Classification"] = ascii_upper(summary.target_type);
  properties["Resolved URL"] = masked_url_text(summary.clean_url);
  if (summary.filename_hint) properties["Filename Hint"] = *summary.filename_hint;
  emit_event(ctx.app, ctx.json,
             InfoRecord{.target = masked_url_text(cmd.target), .properties = std::move(properties)});
  return 0;
}

}  // namespace korvel
