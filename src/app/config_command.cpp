// The config arm: show, set one key, reset to the defaults, and reset-hosts
// (which clears nothing). set and reset change app.config for the rest of the
// run and save it to config.json.
#include "app/command_arms.h"
#include "core/config_file.h"
#include "core/config_set.h"

namespace korvel {

int run_config_arm(const CommandContext& ctx, const AppCommand::Config& cmd) {
  App& app = ctx.app;
  switch (cmd.action) {
    case ConfigAction::Show:
      emit_event(app, ctx.json, ConfigRecord{.config = config_to_json(app.config)});
      return 0;
    case ConfigAction::Set: {
      if (!cmd.key || !cmd.value)
        return report_error(app, ctx.json, Outcome::usage("config set needs KEY VALUE"));
      Result<std::string> updated = config_set(app.config, *cmd.key, *cmd.value);
      if (!updated) return report_error(app, ctx.json, updated.error());
      // config_set has saved already; a failure of this second save changes nothing.
      if (!app.offline) (void)save_config(app.config);
      emit_event(app, ctx.json, ConfigUpdatedRecord{.key = *cmd.key, .value = JsonValue(*cmd.value)});
      return 0;
    }
    case ConfigAction::Reset: {
      app.config = default_config();
      if (!app.offline) {
        Status kept = keep_config_before_replacing();
        if (!kept.ok()) return report_error(app, ctx.json, kept.error());
        Status saved = save_config(app.config);
        if (!saved.ok()) return report_error(app, ctx.json, saved.error());
      }
      emit_event(app, ctx.json,
                 ConfigRecord{.event = "config_reset", .config = config_to_json(app.config)});
      return 0;
    }
    case ConfigAction::ResetHosts:
      emit_event(app, ctx.json, HostsResetRecord{.cleared = 0});
      return 0;
  }
  return 0;
}

}  // namespace korvel
