// The arms of the command dispatcher, one function per AppCommand variant (the
// doctor and the announce-only commands included). Each takes the run's
// context and its command's operands and returns the exit status; records go
// through emit_event, failures through report_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "cli/app_command.h"
#include "cli/cli_record.h"

namespace korvel {

struct CommandContext {
  App& app;
  const Cli& cli;
  bool json = false;
};

int run_download_arm(const CommandContext& ctx);
int run_install_arm(const CommandContext& ctx, const AppCommand::Install& cmd);
int run_hash_arm(const CommandContext& ctx, const AppCommand::Hash& cmd);
int run_extract_arm(const CommandContext& ctx, const AppCommand::Extract& cmd);
int run_pip_arm(const CommandContext& ctx, const AppCommand::Pip& cmd);
int run_brew_arm(const CommandContext& ctx, const AppCommand::Brew& cmd);
int run_history_arm(const CommandContext& ctx, const AppCommand::History& cmd);
int run_queue_arm(const CommandContext& ctx, const AppCommand::Queue& cmd);
int run_config_arm(const CommandContext& ctx, const AppCommand::Config& cmd);
int run_clean_arm(const CommandContext& ctx, const AppCommand::Clean& cmd);
int run_auth_arm(const CommandContext& ctx, const AppCommand::Auth& cmd);
int run_info_arm(const CommandContext& ctx, const AppCommand::Info& cmd);
int run_netprobe_arm(const CommandContext& ctx, const AppCommand::Netprobe& cmd);
int run_doctor_arm(const CommandContext& ctx);
int run_bench_arm(const CommandContext& ctx, const AppCommand::Bench& cmd);
int run_profiles_arm(const CommandContext& ctx, const AppCommand::Profiles& cmd);
int run_resume_arm(const CommandContext& ctx, const AppCommand::Resume& cmd);
int run_server_arm(const CommandContext& ctx, const AppCommand::Server& cmd);
int run_throttle_arm(const CommandContext& ctx, const AppCommand::Throttle& cmd);
int run_version_arm(const CommandContext& ctx);

// Job ids among the words: an optional sign and decimal digits within the
// signed 64-bit range; every other word is skipped.
std::vector<std::int64_t> parse_job_ids(const std::vector<std::string>& words);

// The file-name part of a hash operand (trailing separators ignored), or the
// operand itself when it has none (a root, a path ending in "..").
std::string hash_display_name(const std::string& operand);

// The per-request time-out of netprobe from its --duration option: at least
// one second (a value that is not a number counts as 1), the fraction rounded
// to the nearest nanosecond with ties to even. A duration too long for the
// clock's range (about 292 years, or infinite) is a Usage outcome.
Result<std::chrono::nanoseconds> netprobe_timeout(double duration_seconds);

// The port the server announcement shows: the operand when it is below 65536
// read as an unsigned number, else 8000.
std::uint16_t effective_server_port(std::int64_t port);

}  // namespace korvel
