// ThrottleCli: the parsed record of the throttle grammar ("krv throttle ..."),
// and ThrottleMode, the value set of its first positional word.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/value_sets.h"

namespace korvel {

enum class ThrottleMode : std::uint8_t {
  Quick, Full, Sample, Coverage, LaunchdPlist, Report, Server, Targets
};

inline constexpr std::array<PossibleValue, 8> kThrottleModeValues{{
    {"quick", "~300 MB paired quick run"},
    {"full", "Full M0-M10 diagnostic run (~3 GB budget)"},
    {"sample", "Short idempotent background sample probe"},
    {"coverage", "24-hour x weekday/weekend coverage matrix"},
    {"launchd-plist", "Generate (never load) a LaunchAgent plist"},
    {"report", "Rebuild/report a stored run"},
    {"server", "Run the VPS measurement server"},
    {"targets", "Validate custom target candidates"},
}};

// The possible value of a mode: its command-line name and description.
PossibleValue throttle_mode_values(ThrottleMode v);
// The command-line name ("launchd-plist").
std::string_view to_text(ThrottleMode v);
// The debug name ("LaunchdPlist"), also what the throttle command reports.
std::string_view debug_name(ThrottleMode v);

struct ThrottleCli {
  ThrottleMode subcommand = ThrottleMode::Quick;
  std::vector<std::string> extra_args;
  std::optional<std::string> targets_file;
  std::vector<std::string> domestic_urls;
  std::optional<double> plan_mbps;
  std::optional<std::string> isp;
  std::optional<std::string> via_proxy;
  std::optional<std::string> interface;
  bool ipv4 = false;
  bool ipv6 = false;
  std::optional<std::string> data_budget;
  std::optional<std::string> output_dir;
  bool html = true;
  std::optional<std::string> run_id;
  bool force = false;
  bool allow_32 = false;
  std::int64_t seed = 42;
  std::string server_host = "127.0.0.1";
  std::int64_t server_port = 8765;
  std::int64_t server_udp_port = 8766;
  std::optional<double> server_duration;
  bool json = false;
  bool yes = false;
  bool non_interactive = false;

  bool operator==(const ThrottleCli&) const = default;
};

std::string debug_value(ThrottleMode v);
// "ThrottleCli { subcommand: Quick, extra_args: [], ... }".
std::string debug_text(const ThrottleCli& cli);

}  // namespace korvel
