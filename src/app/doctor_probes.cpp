/*
 * Runs outside programs through a ProcessRunner, gathers what they print and turns it into a
 * DoctorReport and its display rows. run_doctor_probes sets the order: the token sources start the
 * report, probe_core_tools fills a separate CoreToolProbe, and macos_utility_rows merges the two
 * and builds the list of fixes. The commands all pass through run_which, which reduces a failure
 * to an empty optional, so later steps test only for presence. The row functions at the end read
 * the finished report and run nothing.
 */
#include "app/doctor_probes.h"

#include <ctime>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "events/auth_tokens.h"
#include "events/credential_store.h"
#include "media/locate.h"

namespace korvel {

namespace {

// The pointer to member lets one loop in macos_utility_rows fill a different UtilitiesRow field
// per entry. The fix text is copied to the row whether or not the tool is found.
struct UtilitySpec {
  ToolRow UtilitiesRow::*row;
  std::string_view name;
  std::string_view fallback;
  std::string_view fix;
};

constexpr UtilitySpec kUtilities[] = {
    {&UtilitiesRow::caffeinate, "caffeinate", "/usr/bin/caffeinate",
     "Built-in macOS binary (/usr/bin/caffeinate)"},
    {&UtilitiesRow::scutil, "scutil", "/usr/sbin/scutil", "Built-in macOS binary (/usr/sbin/scutil)"},
    {&UtilitiesRow::pmset, "pmset", "/usr/bin/pmset", "Built-in macOS binary (/usr/bin/pmset)"},
    {&UtilitiesRow::security, "security", "/usr/bin/security",
     "Built-in macOS binary (/usr/bin/security)"},
    {&UtilitiesRow::codesign, "codesign", "/usr/bin/codesign",
     "Run 'xcode-select --install' to install macOS developer tools"},
    {&UtilitiesRow::spctl, "spctl", "/usr/sbin/spctl", "Built-in macOS binary (/usr/sbin/spctl)"},
    {&UtilitiesRow::xattr, "xattr", "/usr/bin/xattr", "Built-in macOS binary (/usr/bin/xattr)"},
};

// JavaScript runtimes in order of preference, with their display templates.
struct JsRuntimeSpec {
  std::string_view tool;
  std::string_view label;  // "{label} ({path})"
};
// The order decides the result, since probe_core_tools stops at the first hit: with node and bun
// both installed, only node is reported.
constexpr JsRuntimeSpec kJsRuntimes[] = {
    {"deno", "deno"}, {"node", "node"}, {"quickjs", "quickjs"}, {"bun", "bun [deprecated]"}};

constexpr std::string_view kHfFix = "korvel auth set hf  # or: export HF_TOKEN=<token>";
constexpr std::string_view kGithubFix = "korvel auth set github  # or: export GITHUB_TOKEN=<token>";
// Where the program looks for the worker: any directory of PATH, or the file
// KORVEL_MEDIA_WORKER names.
constexpr std::string_view kWorkerFix = "install reelgrab (put it on PATH or set KORVEL_MEDIA_WORKER)";

// A program that runs longer is taken for one that will never answer; its
// output beyond the first bytes is of no use (only the first line is read).
constexpr std::chrono::seconds kProbeTimeLimit{10};
constexpr std::size_t kProbeOutputLimit = 64 * 1024;

std::string not_answering_fix(std::string_view command) {
  return fmt::format("'{}' did not answer within {} s; check that program", command, kProbeTimeLimit.count());
}

// Passes every run on and remembers the command lines that did not end in time.
class TimeOutLog final : public ProcessRunner {
 public:
  explicit TimeOutLog(ProcessRunner& inner) : inner_(inner) {}
  Result<CommandOutput> run_process(const CommandSpec& spec) override {
    Result<CommandOutput> out = inner_.run_process(spec);
    // A run that ended by the time limit still yields a CommandOutput with the flag set; an error
    // result has no output to look at.
    if (out && out->timed_out) {
      std::string command = spec.program;
      // Arguments are joined by plain spaces without quoting, so the text is for display only:
      // "npm" with "--version" becomes "npm --version".
      for (const std::string& arg : spec.args) command += " " + arg;
      timed_out.push_back(std::move(command));
    }
    return out;
  }
  std::vector<std::string> timed_out;

 private:
  // Borrowed, so the inner runner must outlive this log.
  ProcessRunner& inner_;
};

std::optional<std::string> which(const DoctorProbeEnv& env, const std::string& tool) {
  return run_which(*env.runner, "which", tool);
}

// Decimal digits only, at least one, after an optional sign from `signs`.
template <class Int>
std::optional<Int> parse_date_piece(std::string_view text, std::string_view signs) {
  bool negative = false;
  // At most one sign is taken off; in "+-5" the minus is then met as a non-digit and refused, and
  // a sign alone is refused as empty.
  if (!text.empty() && signs.find(text.front()) != std::string_view::npos) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Testing after each digit keeps value small enough that the next multiplication cannot
    // overflow. The extra 1 lets the magnitude of the lowest signed value through: for int32,
    // 2147483648 passes here and survives the final range test only when negated.
    if (value > static_cast<long long>(std::numeric_limits<Int>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > static_cast<long long>(std::numeric_limits<Int>::max()) ||
      value < static_cast<long long>(std::numeric_limits<Int>::min()))
    return std::nullopt;
  return static_cast<Int>(value);
}

// std::tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 mean January 2025.
// Without a local time the date falls back to 1970-01-01, which gives later releases a negative
// age and so never marks them outdated.
std::chrono::year_month_day local_today(const Clock& clock) {
  const std::optional<std::tm> local = local_now(clock);
  if (!local) return std::chrono::year_month_day{std::chrono::year{1970}, std::chrono::January, std::chrono::day{1}};
  const std::tm& tm = *local;
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string worker_detail(const DoctorReport& report) {
  const std::string version = report.worker_version.value_or("");
  if (report.age_days) return fmt::format("v{} ({}d old)", version, *report.age_days);
  return "v" + version;
}

// Uses whatever is known, version and path together or either alone. An empty result also makes
// doctor_core_tool_rows report npm as missing.
std::optional<std::string> npm_detail(const DoctorReport& report) {
  if (report.npm_version && report.npm_path)
    return fmt::format("v{} ({})", *report.npm_version, *report.npm_path);
  if (report.npm_version) return "v" + *report.npm_version;
  if (report.npm_path) return *report.npm_path;
  return std::nullopt;
}

}  // namespace

// The returned struct only borrows the runner, clock and environment, so the runner must outlive
// it.
DoctorProbeEnv system_doctor_env(ProcessRunner& runner) {
  DoctorProbeEnv env;
  env.runner = &runner;
  env.locate_worker = [] { return locate_media_worker(); };
  env.path_exists = [](const std::filesystem::path& p) {
    // The error_code overload does not throw; a path that cannot be examined counts as not
    // existing.
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  };
  env.clock = real_clock().get();
  env.env = &process_env();
  return env;
}

std::optional<std::string> run_which(ProcessRunner& runner, const std::string& program,
                                     const std::string& argument) {
  CommandSpec spec;
  spec.program = program;
  spec.args = {argument};
  spec.time_limit = kProbeTimeLimit;
  spec.output_limit = kProbeOutputLimit;
  Result<CommandOutput> out = runner.run_process(spec);
  if (!out || out->exit_code != 0) return std::nullopt;
  std::string_view text = out->stdout_text;
  // Skips blank lines: for "\n  v20.1.0\nmore" the first line trims to nothing and the second
  // gives "v20.1.0".
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    const std::string_view trimmed = trim_unicode(line);
    if (!trimmed.empty()) return std::string(trimmed);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and a blank
    // last line would be read forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// A copy on PATH takes precedence over the fixed location. The fallback is only tested for
// existence, not run.
std::optional<std::string> which_or_path(const DoctorProbeEnv& env, const std::string& tool,
                                         const std::string& fallback) {
  if (auto found = which(env, tool)) return found;
  if (env.path_exists(fallback)) return fallback;
  return std::nullopt;
}

CoreToolProbe probe_core_tools(const DoctorProbeEnv& env) {
  CoreToolProbe probe;
  for (const JsRuntimeSpec& js : kJsRuntimes) {
    if (auto path = which(env, std::string(js.tool))) {
      probe.js_runtime = fmt::format("{} ({})", js.label, *path);
      break;
    }
  }
  if (Result<std::filesystem::path> worker = env.locate_worker()) {
    // The reported path is made valid UTF-8 and may differ from the real one, so the program is
    // run by its native path, and only if that is valid UTF-8. Otherwise worker_path is set while
    // worker_version stays empty, and the report then recommends the worker fix.
    const std::string native = worker->string();
    probe.worker_path = utf8_lossy(native);
    if (is_valid_utf8(native)) {
      // A bare relative name would be looked up along PATH; keep it a path.
      const std::string program =
          native.find('/') == std::string::npos ? "./" + native : native;
      probe.worker_version = run_which(*env.runner, program, "--version");
    }
  }
  // Versions and paths are asked for separately, so a tool may have one without the other;
  // npm_detail copes with that case.
  probe.node_version = run_which(*env.runner, "node", "--version");
  probe.deno_version = run_which(*env.runner, "deno", "--version");
  probe.bun_version = run_which(*env.runner, "bun", "--version");
  probe.ffmpeg_version = run_which(*env.runner, "ffmpeg", "-version");
  probe.npm_version = run_which(*env.runner, "npm", "--version");
  probe.npm_path = which(env, "npm");
  probe.aria2c_path = which(env, "aria2c");
  probe.afconvert_path = which_or_path(env, "afconvert", "/usr/bin/afconvert");
  probe.ffmpeg_path = which(env, "ffmpeg");
  return probe;
}

DoctorReport doctor_auth_status(bool media_enabled, const EnvLookup& env) {
  DoctorReport report;
  report.media_enabled = media_enabled;
  UnavailableCredentialStore store;
  // Only the services part of the record is kept; token_source_name and doctor_auth_row read it
  // later.
  report.auth_services = auth_status_record(env, store).services;
  return report;
}

// "2025.01.05-zq" loses its suffix and splits into 2025, 1 and 5; with today at 2025-02-05 the
// result is 31. A release dated after today gives a negative number.
std::optional<std::int64_t> worker_age_days(std::string_view version,
                                            std::chrono::year_month_day today) {
  std::string_view text = trim_unicode(version);
  if (text.ends_with("-zq")) text.remove_suffix(3);
  std::string_view pieces[3];
  // The first two pieces must end in a dot. The third stops at a further dot and the rest is
  // ignored, so "2025.01.05.2" is dated 2025-01-05.
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos && i < 2) return std::nullopt;
    pieces[i] = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  const auto y = parse_date_piece<std::int32_t>(pieces[0], "+-");
  const auto m = parse_date_piece<std::uint32_t>(pieces[1], "+");
  const auto d = parse_date_piece<std::uint32_t>(pieces[2], "+");
  // Ranges are tested before the chrono types are built, because std::chrono::month and day hold
  // only small values and do not preserve larger ones.
  if (!y || !m || !d || *y < -32767 || *y > 32767 || *m < 1 || *m > 12 || *d < 1 || *d > 31)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month{*m},
                                         std::chrono::day{*d}};
  // Catches days the month does not have, such as 2025.02.30, which pass the range test above.
  if (!date.ok()) return std::nullopt;
  return (std::chrono::sys_days(today) - std::chrono::sys_days(date)).count();
}

DoctorReport macos_utility_rows(DoctorReport report, const CoreToolProbe& probe,
                                const DoctorProbeEnv& env) {
  if (probe.worker_version) {
    report.age_days = worker_age_days(*probe.worker_version, local_today(*env.clock));
    // The limit is inclusive: 31 days is outdated, 30 is not. An unknown age leaves the flag
    // false.
    report.outdated = report.age_days && *report.age_days >= 31;
  }
  report.worker_version = probe.worker_version;
  report.js_runtime = probe.js_runtime;
  report.npm_version = probe.npm_version;
  report.npm_path = probe.npm_path;
  for (const UtilitySpec& u : kUtilities) {
    ToolRow& row = report.macos_utilities.*u.row;
    row.path = which_or_path(env, std::string(u.name), std::string(u.fallback));
    row.available = row.path.has_value();
    row.fix = std::string(u.fix);
  }
  // Fixes already in the incoming report are dropped here, so anything extra must be added after
  // this call, as run_doctor_probes does.
  report.fixes.clear();
  if (token_source_name(report.auth_services, "hf") == "none") report.fixes.emplace_back(kHfFix);
  if (token_source_name(report.auth_services, "github") == "none")
    report.fixes.emplace_back(kGithubFix);
  if (!probe.worker_version) report.fixes.emplace_back(kWorkerFix);
  report.core = probe;
  return report;
}

// Checks the shape at each level before reading it, so a null, missing or differently typed value
// gives "none". An unlisted source name does too, and macos_utility_rows then recommends setting
// the token.
std::string token_source_name(const JsonValue& services, std::string_view service) {
  if (!services.is_object()) return "none";
  auto entry = services.find(std::string(service));
  if (entry == services.end() || !entry->is_object()) return "none";
  auto source = entry->find("source");
  if (source == entry->end() || !source->is_string()) return "none";
  const std::string& text = source->get_ref<const std::string&>();
  if (text == "env" || text == "gh_cli" || text == "keychain" || text == "cache_file") return text;
  if (text == "credential_manager") return "keychain";
  return "none";
}

AuthRow doctor_auth_row(const JsonValue& services, std::string_view service, std::string_view label) {
  AuthRow row{.service = std::string(service), .label = std::string(label)};
  if (services.is_object()) {
    auto entry = services.find(std::string(service));
    if (entry != services.end() && entry->is_object()) {
      auto configured = entry->find("configured");
      // Only a JSON true counts; a number or the string "true" leaves the row unconfigured. The
      // source is worked out separately.
      row.configured = configured != entry->end() && configured->is_boolean() && configured->get<bool>();
    }
  }
  row.source = token_source_name(services, service);
  return row;
}

ComponentRow tool_status_row(bool present, const std::optional<std::string>& detail) {
  return ComponentRow{.status = present ? "ready" : "missing", .detail = detail.value_or("not found")};
}

// Absence is "optional_missing" here, where tool_status_row says "missing".
ComponentRow optional_tool_row(const std::optional<std::string>& path) {
  if (path) return ComponentRow{.status = "ready", .detail = *path};
  return ComponentRow{.status = "optional_missing", .detail = "not found"};
}

// The first three rows are fixed texts that do not depend on any probe; the others are derived
// from the report.
std::vector<std::pair<std::string, ComponentRow>> doctor_core_tool_rows(const DoctorReport& r) {
  const std::optional<std::string> ejs =
      r.core.ejs_version ? std::optional<std::string>("v" + *r.core.ejs_version) : std::nullopt;
  const std::optional<std::string> npm = npm_detail(r);
  return {
      {"GitHub Relaykit (httpx)", ComponentRow{.status = "ready", .detail = "ready"}},
      {"Hugging Face Hub Engine", ComponentRow{.status = "ready", .detail = "ready (Aria2 RPC)"}},
      {"Inproc Engine (native millrace)",
       ComponentRow{.status = "optional_missing",
                    .detail = "not built (HTTP(S) falls back to --engine aria2)"}},
      {"aria2c (legacy JSON-RPC fallback)", optional_tool_row(r.core.aria2c_path)},
      {"yt-dlp (Media Stream Resolver)", tool_status_row(r.worker_version.has_value(), worker_detail(r))},
      {"yt-dlp-ejs (JS Challenge Pkg)", tool_status_row(r.core.ejs_version.has_value(), ejs)},
      {"JS Runtime (for EJS)", tool_status_row(r.js_runtime.has_value(), r.js_runtime)},
      {"npm (Node Package Manager)", tool_status_row(npm.has_value(), npm)},
      {"ffmpeg (AV Transcoder)", optional_tool_row(r.core.ffmpeg_path)},
      {"afconvert (CoreAudio)", optional_tool_row(r.core.afconvert_path)},
  };
}

// The runner, the token environment and both callbacks must be set, as they are used without a
// check; the clock is needed once a worker version is found.
DoctorReport run_doctor_probes(const DoctorProbeEnv& env) {
  TimeOutLog log(*env.runner);
  DoctorProbeEnv logged = env;
  // Only the copy points at the log, which lives on this stack frame; the caller's environment
  // stays unchanged.
  logged.runner = &log;
  DoctorReport report = doctor_auth_status(true, *env.env);
  CoreToolProbe probe = probe_core_tools(logged);
  report = macos_utility_rows(std::move(report), probe, logged);
  // Comes last because macos_utility_rows clears the fixes, and because its own lookups can time
  // out as well.
  for (const std::string& command : log.timed_out) report.fixes.push_back(not_answering_fix(command));
  return report;
}

}  // namespace korvel
