// The info arm: how one target would be treated, without contacting it. The
// target is classified without a header probe and announced with the same
// target_classified line the download road writes, then an info line. A URL
// password is shown masked (user:***@host) in every line.
#include "app/command_arms.h"
#include "app/target_summary.h"
#include "core/text.h"
#include "core/url.h"
#include "net/isp.h"
#include "net/routing.h"

namespace korvel {

int run_info_arm(const CommandContext& ctx, const AppCommand::Info& cmd) {
  ctx.app.resolved_isp = resolve_isp_option(effective_isp(ctx.app.config));
  const ClassifiedTarget classified = classify_target(cmd.target, std::nullopt, StreamingSiteCheck{});
  const TargetSummary summary = summarize_target(cmd.target, classified);
  emit_event(ctx.app, ctx.json, target_classified_record(cmd.target, summary));
  emit_event(ctx.app, ctx.json,
             InfoRow{.target = masked_url_text(cmd.target),
                              .properties = {.classification = ascii_upper(summary.target_type),
                                             .resolved_url = masked_url_text(summary.clean_url),
                                             .filename_hint = summary.filename_hint}});
  return 0;
}

}  // namespace korvel
