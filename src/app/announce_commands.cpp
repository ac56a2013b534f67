// The commands that only announce themselves: bench, profiles, resume, server,
// throttle and version (tui prints nothing). None of them opens a connection,
// starts a server, or reads or writes a file. A URL they echo shows its
// password masked (user:***@host).
#include "app/command_arms.h"
#include "app/commands.h"
#include "cli/help_texts.h"
#include "throttle/report_json.h"
#include "core/url.h"

namespace korvel {

std::uint16_t effective_server_port(std::int64_t port) {
  const auto unsigned_port = static_cast<std::uint64_t>(port);
  return unsigned_port < 65536 ? static_cast<std::uint16_t>(unsigned_port) : 8000;
}

int run_bench_arm(const CommandContext& ctx, const AppCommand::Bench& cmd) {
  JsonValue results = JsonValue::object();
  results["modes"] = JsonValue::array();
  results["watchdog"] = ctx.cli.watchdog.value_or("v1,v2,off");
  emit_event(ctx.app, ctx.json,
             BenchRecord{.url = masked_url_text(cmd.url), .duration_limit_sec = ctx.cli.duration,
                         .results = std::move(results)});
  return 0;
}

int run_profiles_arm(const CommandContext& ctx, const AppCommand::Profiles& cmd) {
  if (cmd.reset) {
    emit_event(ctx.app, ctx.json, ProfilesResetRecord{.host = cmd.host.value_or(""), .cleared = 0});
  } else {
    emit_event(ctx.app, ctx.json, ProfilesRecord{.profiles = JsonValue::object(), .count = 0});
  }
  return 0;
}

int run_resume_arm(const CommandContext& ctx, const AppCommand::Resume& cmd) {
  std::string joined;
  for (std::size_t i = 0; i < cmd.targets.size(); ++i) {
    if (i > 0) joined += ',';
    joined += masked_url_text(cmd.targets[i]);
  }
  emit_event(ctx.app, ctx.json, result_record("resume", joined, true, std::nullopt));
  return 0;
}

int run_server_arm(const CommandContext& ctx, const AppCommand::Server& cmd) {
  emit_event(ctx.app, ctx.json,
             ApiServerStartedRecord{.host = cmd.host, .port = effective_server_port(cmd.port)});
  return 0;
}

// The diagnosis report is built and rendered on every run, then dropped: no
// measurement runs and the text reaches no output, file or store.
int run_throttle_arm(const CommandContext& ctx, const AppCommand::Throttle& cmd) {
  {
    const ThrottleReport report = default_throttle_report();
    [[maybe_unused]] const std::string text = serialize_throttle_report(report);
  }
  JsonValue properties = JsonValue::object();
  properties["subcommand"] = std::string(debug_name(cmd.cli.subcommand));
  emit_event(ctx.app, ctx.json, InfoRecord{.target = "throttle", .properties = std::move(properties)});
  return 0;
}

int run_version_arm(const CommandContext& ctx) {
  ctx.app.output->write_line(version_line);
  return 0;
}

}  // namespace korvel
