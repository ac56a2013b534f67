#include "cli/throttle_grammar.h"

#include <array>

#include "cli/help_texts.h"
#include "cli/match_filler.h"

namespace korvel {

namespace {

using enum ArgKind;
using enum ValueType;
using D = TypedDefault;

constexpr ArgSpec row(std::string_view id, std::string_view long_name, char short_name,
                      std::string_view value_name, ArgKind kind, ValueType type, TypedDefault def,
                      std::string_view help, ValueSet choices = {}) {
  return ArgSpec{id, long_name, short_name, {}, value_name, kind, type, choices, def, {}, help};
}

constexpr std::array<ArgSpec, 24> kThrottleArgs{{
    row("subcommand", "", 0, "SUBCOMMAND", Positional, Choice, D::text("quick"),
        "Diagnostic subcommand (defaults to `quick`)", kThrottleModeValues),
    row("extra_args", "", 0, "extra_args", PositionalList, Text, D::none(),
        "Extra positional arguments (output path or run id)"),
    row("targets_file", "targets", 0, "TARGETS_FILE", Value, Text, D::none(),
        "Path to a custom targets.toml file"),
    row("domestic_urls", "domestic", 0, "DOMESTIC_URLS", List, Text, D::none(),
        "Domestic host or URL (repeatable)"),
    row("plan_mbps", "plan-mbps", 0, "PLAN_MBPS", Value, Float, D::none(),
        "Subscribed ISP plan speed in Mbps"),
    row("isp", "isp", 0, "ISP", Value, Text, D::none(), "ISP display name"),
    row("via_proxy", "via-proxy", 0, "VIA_PROXY", Value, Text, D::none(),
        "HTTP or SOCKS5 proxy URL for paired M9 comparison"),
    row("interface", "interface", 0, "INTERFACE", Value, Text, D::none(),
        "Preferred network interface name"),
    row("ipv4", "ipv4", 0, "IPV4", Flag, Bool, D::none(), "Force IPv4 target resolution"),
    row("ipv6", "ipv6", 0, "IPV6", Flag, Bool, D::none(), "Force IPv6 target resolution"),
    row("data_budget", "data-budget", 0, "DATA_BUDGET", Value, Text, D::none(),
        "Hard total data budget (e.g. `300MB`, `3GB`)"),
    row("output_dir", "output", 'o', "OUTPUT_DIR", Value, Text, D::none(),
        "Directory for report files or the LaunchAgent plist"),
    row("html", "html", 0, "HTML", Flag, Bool, D::yes(),
        "Generate a self-contained HTML report (default: True)"),
    row("run_id", "run-id", 0, "RUN_ID", Value, Text, D::none(), "Rebuild this stored run id"),
    row("force", "force", 0, "FORCE", Flag, Bool, D::none(),
        "Bypass the 45-minute idempotency window or battery skip"),
    row("allow_32", "allow-32", 0, "ALLOW_32", Flag, Bool, D::none(),
        "Allow the 32-stream M3 probe"),
    row("seed", "seed", 0, "SEED", Value, Integer, D::int64(42),
        "RNG seed for deterministic jitter"),
    row("server_host", "host", 0, "SERVER_HOST", Value, Text, D::text("127.0.0.1"),
        "Bind address for the VPS server"),
    row("server_port", "port", 0, "SERVER_PORT", Value, Integer, D::int64(8765),
        "TCP port for the VPS server"),
    row("server_udp_port", "udp-port", 0, "SERVER_UDP_PORT", Value, Integer, D::int64(8766),
        "UDP echo port for the VPS server"),
    row("server_duration", "duration", 0, "SERVER_DURATION", Value, Float, D::none(),
        "Optional server run duration in seconds"),
    row("json", "json", 0, "JSON", Flag, Bool, D::none(), "Emit structured JSON output"),
    row("yes", "yes", 'y', "YES", Flag, Bool, D::none(),
        "Automatic confirmation for non-interactive runs"),
    row("non_interactive", "non-interactive", 0, "NON_INTERACTIVE", Flag, Bool, D::none(),
        "Run without interactive prompts"),
}};

}  // namespace

std::span<const ArgSpec> throttle_arg_specs() { return kThrottleArgs; }

CommandDef build_throttle_command(CommandDef cmd) {
  cmd.group = "ThrottleCli";
  // Default texts are formatted once per process, on first use.
  static const auto defaults = format_default_texts(kThrottleArgs);
  add_args(cmd, kThrottleArgs, defaults);
  cmd.about = "Parsed `krv throttle …` namespace, mirroring `build_throttle_parser`";
  return cmd;
}

CommandDef throttle_command() {
  return grammar_command("krv throttle", build_throttle_command, throttle_help_text);
}

namespace {

void fill_throttle_cli(MatchFiller& f, ThrottleCli& c) {
  f.required_choice("subcommand", c.subcommand);
  f.list("extra_args", c.extra_args);
  f.optional("targets_file", c.targets_file);
  f.list("domestic_urls", c.domestic_urls);
  f.optional("plan_mbps", c.plan_mbps);
  f.optional("isp", c.isp);
  f.optional("via_proxy", c.via_proxy);
  f.optional("interface", c.interface);
  f.required("ipv4", c.ipv4);
  f.required("ipv6", c.ipv6);
  f.optional("data_budget", c.data_budget);
  f.optional("output_dir", c.output_dir);
  f.required("html", c.html);
  f.optional("run_id", c.run_id);
  f.required("force", c.force);
  f.required("allow_32", c.allow_32);
  f.required("seed", c.seed);
  f.required("server_host", c.server_host);
  f.required("server_port", c.server_port);
  f.required("server_udp_port", c.server_udp_port);
  f.optional("server_duration", c.server_duration);
  f.required("json", c.json);
  f.required("yes", c.yes);
  f.required("non_interactive", c.non_interactive);
}

}  // namespace

GrammarResult<ThrottleCli> throttle_cli_from_matches(const CommandDef& cmd, Matches& matches) {
  return fill_record<ThrottleCli>(cmd, matches, fill_throttle_cli);
}

GrammarResult<ThrottleCli> parse_throttle_words(std::vector<std::string> words) {
  std::vector<std::string> argv;
  argv.reserve(words.size() + 1);
  argv.emplace_back("krv throttle");
  for (auto& w : words) argv.push_back(std::move(w));
  const CommandDef cmd = throttle_command();
  auto parsed = parse_args(cmd, argv);
  if (!parsed.ok()) return std::move(parsed.error());
  return throttle_cli_from_matches(cmd, parsed.value());
}

}  // namespace korvel
