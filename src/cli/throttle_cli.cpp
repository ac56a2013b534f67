#include "cli/throttle_cli.h"

#include "cli/debug_form.h"

namespace korvel {

namespace {
constexpr std::array<std::string_view, 8> kDebugNames{
    "Quick", "Full", "Sample", "Coverage", "LaunchdPlist", "Report", "Server", "Targets"};
}  // namespace

PossibleValue throttle_mode_values(ThrottleMode v) {
  return kThrottleModeValues[static_cast<std::size_t>(v)];
}

std::string_view to_text(ThrottleMode v) { return throttle_mode_values(v).name; }

std::string_view debug_name(ThrottleMode v) { return kDebugNames[static_cast<std::size_t>(v)]; }

std::string debug_value(ThrottleMode v) { return std::string(debug_name(v)); }

std::string debug_text(const ThrottleCli& c) {
  DebugStruct d("ThrottleCli");
  d.field("subcommand", c.subcommand).field("extra_args", c.extra_args);
  d.field("targets_file", c.targets_file).field("domestic_urls", c.domestic_urls);
  d.field("plan_mbps", c.plan_mbps).field("isp", c.isp).field("via_proxy", c.via_proxy);
  d.field("interface", c.interface).field("ipv4", c.ipv4).field("ipv6", c.ipv6);
  d.field("data_budget", c.data_budget).field("output_dir", c.output_dir).field("html", c.html);
  d.field("run_id", c.run_id).field("force", c.force).field("allow_32", c.allow_32);
  d.field("seed", c.seed).field("server_host", c.server_host);
  d.field("server_port", c.server_port).field("server_udp_port", c.server_udp_port);
  d.field("server_duration", c.server_duration).field("json", c.json).field("yes", c.yes);
  d.field("non_interactive", c.non_interactive);
  return d.finish();
}

}  // namespace korvel
