#include "cli/cli_grammar.h"

#include <array>

#include "cli/help_texts.h"
#include "cli/match_filler.h"

namespace korvel {

namespace {

using enum ArgKind;
using enum ValueType;
using D = TypedDefault;

constexpr ArgSpec row(std::string_view id, std::string_view long_name, char short_name,
                      std::string_view hidden_alias, std::string_view value_name, ArgKind kind,
                      ValueType type, TypedDefault def, std::string_view help,
                      ValueSet choices = {}, std::string_view bare = {}) {
  return ArgSpec{id, long_name, short_name, hidden_alias, value_name, kind,
                 type, choices, def, bare, help};
}

constexpr std::array<ArgSpec, 79> kCliArgs{{
    // Targets and media.
    row("targets", "", 0, "", "targets", PositionalList, Text, D::none(),
        "Subcommand or download targets"),
    row("audio", "audio", 'a', "", "AUDIO", Flag, Bool, D::yes(),
        "Download audio (default: True)"),
    row("video", "video", 'v', "", "VIDEO", Flag, Bool, D::none(), "Download full video"),
    row("lossless", "lossless", 'l', "", "LOSSLESS", Flag, Bool, D::yes(),
        "Lossless audio packaging (default: True)"),
    row("no_lossless", "no-lossless", 0, "", "NO_LOSSLESS", Flag, Bool, D::none(),
        "Keep standard AAC"),
    row("mp3", "mp3", 0, "", "MP3", Flag, Bool, D::none(), "Shortcut for MP3 export"),
    row("audio_codec", "audio-codec", 0, "", "AUDIO_CODEC", Value, Choice, D::none(),
        "Audio export format", kAudioCodecValues),
    row("quality", "quality", 'Q', "", "QUALITY", Value, Choice, D::none(),
        "Video resolution preset", kVideoQualityValues),
    row("playlist", "playlist", 0, "", "PLAYLIST", Flag, Bool, D::none(), "Whole playlist"),
    row("subs", "subs", 0, "", "SUBS", Flag, Bool, D::none(), "Download and embed subtitles"),
    row("thumbnail", "no-thumbnail", 0, "", "THUMBNAIL", OffFlag, Bool, D::yes(),
        "Skip thumbnails"),
    row("cookies_from_browser", "cookies-from-browser", 0, "", "COOKIES_FROM_BROWSER", Value,
        Text, D::none(), "Browser to take cookies from"),
    row("sponsorblock", "sponsorblock", 0, "", "SPONSORBLOCK", Flag, Bool, D::none(),
        "Remove sponsor segments"),
    row("ejs_remote", "ejs-remote", 0, "", "EJS_REMOTE", Flag, Bool, D::none(),
        "Allow remote challenge-solver scripts"),
    // Transfer and output.
    row("connections", "connections", 'c', "", "CONNECTIONS", Value, Integer, D::int64(16),
        "Parallel connections"),
    row("engine", "engine", 0, "", "ENGINE", Value, Choice, D::text("inproc"),
        "Transfer backend", kEngineValues),
    row("output", "output", 'o', "output-dir", "OUTPUT", Value, Text, D::none(),
        "Output directory"),
    row("input_file", "input-file", 'i', "", "INPUT_FILE", Value, Text, D::none(),
        "File with one target per line"),
    row("extract", "extract", 'x', "", "EXTRACT", Flag, Bool, D::none(), "Unpack archives"),
    row("checksum", "checksum", 0, "", "CHECKSUM", Value, Text, D::none(),
        "Expected checksum [algo:]<hash>"),
    row("verify", "verify", 0, "", "VERIFY", Flag, Bool, D::none(),
        "Verify against companion checksum files"),
    row("format", "format", 'f', "", "FORMAT", Value, Text, D::none(),
        "Media format selection"),
    // Output modes.
    row("quiet", "quiet", 'q', "", "QUIET", Flag, Bool, D::none(), "Quiet mode"),
    row("json", "json", 0, "", "JSON", Flag, Bool, D::none(), "JSON-lines events"),
    row("non_interactive", "non-interactive", 0, "", "NON_INTERACTIVE", Flag, Bool, D::none(),
        "Never prompt"),
    row("yes", "yes", 'y', "", "YES", Flag, Bool, D::none(), "Answer yes to confirmations"),
    row("verbose", "verbose", 0, "", "VERBOSE", Flag, Bool, D::none(), "Verbose logging"),
    row("debug", "debug", 0, "", "DEBUG", Flag, Bool, D::none(), "Debug logging"),
    // Rate, anti-throttle and watchdog.
    row("limit_rate", "limit-rate", 0, "", "LIMIT_RATE", Value, Text, D::none(),
        "Maximum download speed"),
    row("anti_throttle", "anti-throttle", 0, "", "ANTI_THROTTLE", OptionalValue, Text,
        D::text("4MBps"), "Recycle connections below a speed threshold", {}, "4MBps"),
    row("no_anti_throttle", "no-anti-throttle", 0, "", "NO_ANTI_THROTTLE", Flag, Bool,
        D::none(), "Disable anti-throttle recycling"),
    row("anti_throttle_grace", "anti-throttle-grace", 0, "", "ANTI_THROTTLE_GRACE", Value,
        Integer, D::int64(5), "Grace seconds before the threshold applies"),
    row("watchdog", "watchdog", 0, "", "WATCHDOG", Value, Text, D::none(),
        "Watchdog version or list"),
    row("caffeinate", "no-caffeinate", 0, "", "CAFFEINATE", OffFlag, Bool, D::yes(),
        "Do not hold the idle-sleep assertion"),
    row("net_watch", "no-net-watch", 0, "", "NET_WATCH", OffFlag, Bool, D::yes(),
        "Do not watch network changes"),
    row("stall_timeout", "stall-timeout", 0, "", "STALL_TIMEOUT", Value, Float, D::float64(30.0),
        "Seconds without progress before a stall recycle"),
    row("require_ac", "require-ac", 0, "", "REQUIRE_AC", Flag, Bool, D::none(),
        "Require AC power"),
    row("no_require_ac", "no-require-ac", 0, "", "NO_REQUIRE_AC", Flag, Bool, D::none(),
        "Drop the AC-power requirement"),
    row("pause_on_low_power", "pause-on-low-power", 0, "", "PAUSE_ON_LOW_POWER", Flag, Bool,
        D::none(), "Pause in Low Power Mode"),
    // Mirrors, scheduling, proxy and sites.
    row("mirrors", "mirror", 0, "", "MIRRORS", List, Text, D::none(), "Alternate mirror URL"),
    row("when_fast", "when-fast", 0, "", "WHEN_FAST", OptionalValue, Text, D::none(),
        "Start only when a speed test beats a threshold", {}, "DEFAULT"),
    row("start_at", "at", 0, "", "START_AT", Value, Text, D::none(),
        "Schedule start time in 24-hour `HH:MM` form"),
    row("priority", "priority", 0, "", "PRIORITY", Value, Integer, D::int64(0),
        "Queue priority"),
    row("all_flag", "all", 0, "", "ALL_FLAG", Flag, Bool, D::none(), "Apply to every job"),
    row("interval", "interval", 0, "", "INTERVAL", Value, Integer, D::int64(900),
        "LaunchAgent `StartInterval` in seconds"),
    row("duration", "duration", 0, "", "DURATION", Value, Float, D::float64(60.0),
        "Netprobe or bench duration in seconds"),
    row("http3_probe", "http3-probe", 0, "", "HTTP3_PROBE", Flag, Bool, D::none(),
        "Probe HTTP/3 support"),
    row("proxy", "proxy", 0, "via-proxy", "URL", Value, Text, D::none(),
        "Proxy URL for transfers"),
    row("push_adb", "push-adb", 0, "adb", "PUSH_ADB", Flag, Bool, D::none(),
        "Push finished files over ADB"),
    row("asset", "asset", 0, "", "ASSET", Value, Text, D::none(), "Asset filter"),
    row("all_assets", "all-assets", 0, "", "ALL_ASSETS", Flag, Bool, D::none(),
        "Every release asset"),
    row("select", "select", 0, "", "SELECT", Flag, Bool, D::none(), "Choose interactively"),
    row("source", "source", 0, "", "SOURCE", Flag, Bool, D::none(),
        "Repository source archive"),
    row("branch", "branch", 0, "", "BRANCH", Value, Text, D::none(), "Repository branch"),
    // History, maintenance, server and extras.
    row("history", "history", 0, "", "HISTORY", Flag, Bool, D::none(), "Show history"),
    row("history_limit", "history-limit", 0, "", "HISTORY_LIMIT", Value, Integer, D::int64(15),
        "History entries shown"),
    row("search", "search", 0, "", "SEARCH", Value, Text, D::none(), "History substring filter"),
    row("history_type", "type", 0, "", "HISTORY_TYPE", Value, Choice, D::none(),
        "History type filter", kTargetTypeValues),
    row("success", "success", 0, "", "SUCCESS", Flag, Bool, D::none(), "Only successes"),
    row("failed", "failed", 0, "", "FAILED", Flag, Bool, D::none(), "Only failures"),
    row("clear_history", "clear-history", 0, "", "CLEAR_HISTORY", Flag, Bool, D::none(),
        "Clear history"),
    row("from_history", "from-history", 0, "", "ID", Value, Integer, D::none(),
        "Download a history entry again"),
    row("clean", "clean", 0, "", "CLEAN", Flag, Bool, D::none(), "Remove orphaned temp files"),
    row("diagnose", "diagnose", 0, "", "DIAGNOSE", Flag, Bool, D::none(),
        "Toolchain diagnostics"),
    row("doctor", "doctor", 0, "", "DOCTOR", Flag, Bool, D::none(), "Full doctor"),
    row("sign", "sign", 0, "", "SIGN", Flag, Bool, D::none(), "Ad-hoc code-sign installs"),
    row("no_xattr", "no-xattr", 0, "", "NO_XATTR", Flag, Bool, D::none(),
        "Do not write the where-from attribute"),
    row("notify", "notify", 0, "", "NOTIFY", Flag, Bool, D::none(), "Desktop notifications"),
    row("from_curl", "from-curl", 0, "", "FROM_CURL", OptionalValue, Text, D::none(),
        "Download from a copied curl command", {}, "-"),
    row("clipboard", "clipboard", 0, "", "CLIPBOARD", Flag, Bool, D::none(),
        "Read the curl command from the clipboard"),
    row("host", "host", 0, "", "HOST", Value, Text, D::text("127.0.0.1"), "API server host"),
    row("port", "port", 0, "", "PORT", Value, Integer, D::int64(8000), "API server port"),
    row("reload", "reload", 0, "", "RELOAD", Flag, Bool, D::none(), "API auto-reload"),
    row("doh_endpoint", "doh-endpoint", 0, "", "URL", Value, Text, D::none(),
        "DNS-over-HTTPS endpoint (implemented by `korvel-net`'s `doh` feature)"),
    row("headers", "header", 0, "", "HEADERS", List, Text, D::none(),
        "Custom request header (repeatable)"),
    row("cookies", "cookies", 0, "", "COOKIES", Value, Text, D::none(), "Cookie header value"),
    row("audio_only", "audio-only", 0, "", "AUDIO_ONLY", Flag, Bool, D::none(),
        "Audio-only media shortcut"),
    row("embed_metadata", "embed-metadata", 0, "", "EMBED_METADATA", Flag, Bool, D::none(),
        "Embed metadata into exported media"),
    row("embed_thumbnail", "embed-thumbnail", 0, "", "EMBED_THUMBNAIL", Flag, Bool, D::none(),
        "Embed a thumbnail into exported media"),
}};

constexpr ArgSpec kVersionFlag = row("version", "version", 0, "", "VERSION", VersionFlag, Bool,
                                     D::none(), "Print version");

}  // namespace

std::span<const ArgSpec> cli_arg_specs() { return kCliArgs; }

CommandDef build_cli_command(CommandDef cmd) {
  cmd.group = "Cli";
  // Default texts are formatted once per process, on first use.
  static const auto defaults = format_default_texts(kCliArgs);
  add_args(cmd, kCliArgs, defaults);
  cmd.about = "The complete flat CLI namespace, a faithful port of argparse's `Namespace`";
  cmd.long_about =
      "The complete flat CLI namespace, a faithful port of argparse's `Namespace`.\n\n"
      "Every field is public so the application layer reads the parsed data directly, "
      "without a second parsing layer.";
  cmd.display_name = "fanfetch (korvel)";
  cmd.version = "v1.1.0";
  cmd.builtin_version_flag = false;
  return cmd;
}

CommandDef cli_command() {
  CommandDef cmd = grammar_command("fanfetch", build_cli_command, main_help_text);
  add_arg(cmd, kVersionFlag, std::nullopt);
  return cmd;
}

namespace {

void fill_cli(MatchFiller& f, Cli& c) {
  f.list("targets", c.targets);
  f.required("audio", c.audio);
  f.required("video", c.video);
  f.required("lossless", c.lossless);
  f.required("no_lossless", c.no_lossless);
  f.required("mp3", c.mp3);
  f.optional_choice("audio_codec", c.audio_codec);
  f.optional_choice("quality", c.quality);
  f.required("playlist", c.playlist);
  f.required("subs", c.subs);
  f.required("thumbnail", c.thumbnail);
  f.optional("cookies_from_browser", c.cookies_from_browser);
  f.required("sponsorblock", c.sponsorblock);
  f.required("ejs_remote", c.ejs_remote);
  f.required("connections", c.connections);
  f.required_choice("engine", c.engine);
  f.optional("output", c.output);
  f.optional("input_file", c.input_file);
  f.required("extract", c.extract);
  f.optional("checksum", c.checksum);
  f.required("verify", c.verify);
  f.optional("format", c.format);
  f.required("quiet", c.quiet);
  f.required("json", c.json);
  f.required("non_interactive", c.non_interactive);
  f.required("yes", c.yes);
  f.required("verbose", c.verbose);
  f.required("debug", c.debug);
  f.optional("limit_rate", c.limit_rate);
  f.optional("anti_throttle", c.anti_throttle);
  f.required("no_anti_throttle", c.no_anti_throttle);
  f.required("anti_throttle_grace", c.anti_throttle_grace);
  f.optional("watchdog", c.watchdog);
  f.required("caffeinate", c.caffeinate);
  f.required("net_watch", c.net_watch);
  f.required("stall_timeout", c.stall_timeout);
  f.required("require_ac", c.require_ac);
  f.required("no_require_ac", c.no_require_ac);
  f.required("pause_on_low_power", c.pause_on_low_power);
  f.list("mirrors", c.mirrors);
  f.optional("when_fast", c.when_fast);
  f.optional("start_at", c.start_at);
  f.required("priority", c.priority);
  f.required("all_flag", c.all_flag);
  f.required("interval", c.interval);
  f.required("duration", c.duration);
  f.required("http3_probe", c.http3_probe);
  f.optional("proxy", c.proxy);
  f.required("push_adb", c.push_adb);
  f.optional("asset", c.asset);
  f.required("all_assets", c.all_assets);
  f.required("select", c.select);
  f.required("source", c.source);
  f.optional("branch", c.branch);
  f.required("history", c.history);
  f.required("history_limit", c.history_limit);
  f.optional("search", c.search);
  f.optional_choice("history_type", c.history_type);
  f.required("success", c.success);
  f.required("failed", c.failed);
  f.required("clear_history", c.clear_history);
  f.optional("from_history", c.from_history);
  f.required("clean", c.clean);
  f.required("diagnose", c.diagnose);
  f.required("doctor", c.doctor);
  f.required("sign", c.sign);
  f.required("no_xattr", c.no_xattr);
  f.required("notify", c.notify);
  f.optional("from_curl", c.from_curl);
  f.required("clipboard", c.clipboard);
  f.required("host", c.host);
  f.required("port", c.port);
  f.required("reload", c.reload);
  f.optional("doh_endpoint", c.doh_endpoint);
  f.list("headers", c.headers);
  f.optional("cookies", c.cookies);
  f.required("audio_only", c.audio_only);
  f.required("embed_metadata", c.embed_metadata);
  f.required("embed_thumbnail", c.embed_thumbnail);
}

}  // namespace

GrammarResult<Cli> cli_from_matches(const CommandDef& cmd, Matches& matches) {
  return fill_record<Cli>(cmd, matches, fill_cli);
}

}  // namespace korvel
