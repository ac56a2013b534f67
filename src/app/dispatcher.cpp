/*
 * Routes a parsed command to the arm that runs it and passes that arm's exit status back to the
 * caller. The context built for the call holds references to the App and the Cli, so both must
 * outlive it. The doctor arm lives here too: it gathers one report, then renders it as a series of
 * events or as a single text.
 */
#include "app/command_arms.h"
#include "app/commands.h"
#include "app/doctor_probes.h"
#include "app/doctor_report.h"
#include "events/unix_time.h"

namespace korvel {

namespace {

// Merges several lambdas into one callable. The using declaration puts their call operators into
// one overload set; without it, a call would be ambiguous between the bases.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets the lambda types be deduced from the braces, since they cannot be written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

ResultRecord result_record(std::string_view name, std::string_view detail, bool success,
                           std::optional<std::string> error) {
  ResultRecord record;
  record.subcommand = std::string(name);
  record.target = std::string(detail);
  record.success = success;
  record.error = std::move(error);
  // The code follows success alone: a failed result without an error text still gets 1.
  record.exit_code = success ? 0 : 1;
  return record;
}

int run_doctor_arm(const CommandContext& ctx) {
  const DoctorReport report = run_doctor_probes(system_doctor_env(*ctx.app.process_runner));
  if (ctx.json) {
    // The time is read once, before the loop, so the events of one report share a timestamp.
    for (const DoctorEvent& e : doctor_events(report, unix_time_seconds())) {
      emit_event(ctx.app, true, e);
    }
  } else {
    ctx.app.output->write_line(doctor_text_report(report) + "\n");
  }
  // Findings in the report do not affect the status; a script has to read the output to learn of a
  // problem.
  return 0;
}

std::int32_t dispatch_command(App& app, const AppCommand& command, const Cli& cli) {
  const CommandContext ctx{app, cli, cli.json};
  using C = AppCommand;
  // There is no catch-all lambda, so a new command variant does not compile until it has an entry
  // here. Each lambda must return int, as std::visit requires one common result type.
  return std::visit(
      Overloaded{
          [&](const C::Download&) { return run_download_arm(ctx); },
          [&](const C::Auth& c) { return run_auth_arm(ctx, c); },
          [&](const C::Doctor&) { return run_doctor_arm(ctx); },
          [&](const C::Install& c) { return run_install_arm(ctx, c); },
          [&](const C::Info& c) { return run_info_arm(ctx, c); },
          [&](const C::Hash& c) { return run_hash_arm(ctx, c); },
          [&](const C::Extract& c) { return run_extract_arm(ctx, c); },
          [&](const C::History& c) { return run_history_arm(ctx, c); },
          [&](const C::Clean& c) { return run_clean_arm(ctx, c); },
          [&](const C::Config& c) { return run_config_arm(ctx, c); },
          [&](const C::Netprobe& c) { return run_netprobe_arm(ctx, c); },
          [&](const C::Bench& c) { return run_bench_arm(ctx, c); },
          [&](const C::Profiles& c) { return run_profiles_arm(ctx, c); },
          [&](const C::Queue& c) { return run_queue_arm(ctx, c); },
          [&](const C::Resume& c) { return run_resume_arm(ctx, c); },
          [&](const C::Server& c) { return run_server_arm(ctx, c); },
          [&](const C::Tui&) { return 0; },
          [&](const C::Throttle& c) { return run_throttle_arm(ctx, c); },
          [&](const C::Pip& c) { return run_pip_arm(ctx, c); },
          [&](const C::Brew& c) { return run_brew_arm(ctx, c); },
          [&](const C::Version&) { return run_version_arm(ctx); },
      },
      command.value);
}

}  // namespace korvel
