/*
 * Turns the target words of a parsed command line into an AppCommand. parse_word_command
 * lower-cases the first word, finds it in kWordCommands and calls that row's handler; when no row
 * matches, the whole Cli becomes a Download. Handlers receive the full word list, with the command
 * word at index 0 and operands from index 1, and return either a command or a usage error. Several
 * handlers find the action word in a table and cast its index to the action enum, and the to_text
 * functions use the same tables for the way back.
 */
#include <array>
#include <utility>

#include "cli/app_command.h"
#include "cli/argparse_errors.h"
#include "cli/numbers.h"
#include "cli/throttle_grammar.h"
#include "core/text.h"

namespace korvel {

namespace {

using Words = std::vector<std::string>;

constexpr std::string_view kInstallUsage = "  Usage: krv install <target> [--yes]\n";
constexpr std::string_view kInfoUsage = "  Usage: krv info <target>\n";
constexpr std::string_view kHashUsage = "  Usage: krv hash <file>\n";
constexpr std::string_view kExtractUsage = "  Usage: krv extract <archive> \n";
constexpr std::string_view kNetprobeUsage =
    "  Usage: krv netprobe <url> [--duration 60] [--http3-probe]\n";
constexpr std::string_view kBenchUsage =
    "  Usage: krv bench <url> [--watchdog v1,v2,off] [--duration 60]\n";
constexpr std::string_view kBrewUsage = "  Usage: krv brew  <formula>\n";
// The placeholders in braces, here and in the templates below, are replaced by fill; the name
// passed to fill must match the text between the braces.
constexpr std::string_view kBrewInstallUsage = "  Usage: krv brew {cmd} <formula>\n";
constexpr std::string_view kPipUsage = "  Usage: krv {sub}  <package>\n";
constexpr std::string_view kPipInstallUsage = "  Usage: krv {sub} {cmd} <package>\n";
constexpr std::string_view kInvalidHistoryLimit = "  Invalid history limit: {value}\n";
constexpr std::string_view kUnknownConfigAction =
    "  Error: Unknown config action: {action} (expected show, set, reset, or reset-hosts)\n";
constexpr std::string_view kUnknownQueueAction =
    "  Unknown queue action: {action} (expected add, list, remove, pause, resume, run, or "
    "\nlaunchd-plist)\n";
constexpr std::string_view kUnknownAuthAction =
    "  Unknown auth action {action}. Use: krv auth set|status|remove\n";

// The position of a word in each of these five tables is the numeric value of its action enum, so
// a table and its enum must be reordered or extended together.
constexpr std::array<std::string_view, 3> kAuthWords{"set", "status", "remove"};
constexpr std::array<std::string_view, 4> kConfigWords{"show", "set", "reset", "reset-hosts"};
constexpr std::array<std::string_view, 7> kQueueWords{"add",    "list", "pause",        "resume",
                                                      "remove", "run",  "launchd-plist"};
// brew_command and pip_command compare their words directly; this table and the next serve only
// to_text.
constexpr std::array<std::string_view, 4> kBrewWords{"install", "update", "upgrade", "list"};
constexpr std::array<std::string_view, 3> kPipWords{"install", "upgrade", "passthrough"};

// Replaces every "{name}" in the template by `value` (plain text substitution).
std::string fill(std::string_view tmpl, std::string_view name, std::string_view value) {
  std::string out(tmpl);
  std::string key = "{";
  key.append(name).append("}");
  // The search resumes after the inserted text, so a value that itself contains the placeholder is
  // not expanded again and the loop ends.
  for (auto pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + value.size())) {
    out.replace(pos, key.size(), value);
  }
  return out;
}

template <std::size_t N>
std::optional<std::size_t> find_word(const std::array<std::string_view, N>& words,
                                     std::string_view w) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == w) return i;
  }
  return std::nullopt;
}

// The pointer refers into w and is valid only while w is alive and unchanged; null means the word
// was not given.
const std::string* word_at(const Words& w, std::size_t i) { return i < w.size() ? &w[i] : nullptr; }

std::optional<std::string> optional_word(const Words& w, std::size_t i) {
  if (const auto* p = word_at(w, i)) return *p;
  return std::nullopt;
}

// A command whose only operand is the required second word.
template <class Variant>
Result<AppCommand> single_operand(const Words& w, std::string_view usage) {
  // Only presence is tested, so an empty word counts as an operand. Words after it are left out of
  // the command.
  const auto* operand = word_at(w, 1);
  if (!operand) return usage_error(usage);
  return AppCommand{Variant{*operand}};
}

Result<AppCommand> auth_command(const Cli&, const Words& w) {
  const auto* action_word = word_at(w, 1);
  // A bare "krv auth" asks for the status, with no further operand.
  if (!action_word) return AppCommand{AppCommand::Auth{std::nullopt, AuthAction::Status}};
  const std::string lowered = ascii_lower(*action_word);
  const auto action = find_word(kAuthWords, lowered);
  // The message shows the lower-cased action, not the spelling the user typed.
  if (!action) return usage_error(fill(kUnknownAuthAction, "action", python_repr(lowered)));
  // "krv auth SET x" is lowered to "set", found at index 0 and cast to the enumerator with value
  // 0; "x" is passed on with its letter case kept.
  return AppCommand{AppCommand::Auth{optional_word(w, 2), static_cast<AuthAction>(*action)}};
}

Result<AppCommand> doctor_command(const Cli&, const Words&) { return AppCommand{AppCommand::Doctor{}}; }

Result<AppCommand> install_command(const Cli&, const Words& w) {
  return single_operand<AppCommand::Install>(w, kInstallUsage);
}
Result<AppCommand> info_command(const Cli&, const Words& w) {
  return single_operand<AppCommand::Info>(w, kInfoUsage);
}
Result<AppCommand> hash_command(const Cli&, const Words& w) {
  return single_operand<AppCommand::Hash>(w, kHashUsage);
}
Result<AppCommand> netprobe_command(const Cli&, const Words& w) {
  return single_operand<AppCommand::Netprobe>(w, kNetprobeUsage);
}
Result<AppCommand> bench_command(const Cli&, const Words& w) {
  return single_operand<AppCommand::Bench>(w, kBenchUsage);
}

Result<AppCommand> extract_command(const Cli& cli, const Words& w) {
  const auto* archive = word_at(w, 1);
  if (!archive) return usage_error(kExtractUsage);
  // A third word wins over the output option; with only two words the option's value, possibly
  // absent, is used.
  auto destination = w.size() > 2 ? optional_word(w, 2) : cli.output;
  return AppCommand{AppCommand::Extract{*archive, std::move(destination)}};
}

Result<AppCommand> history_command(const Cli&, const Words& w) {
  const auto* limit = word_at(w, 1);
  // No limit is recorded as absent instead of a number, so the code that runs the command can tell
  // "not given" from a given value.
  if (!limit) return AppCommand{AppCommand::History{std::nullopt}};
  const auto n = parse_int64(*limit);
  if (!n.value) return invalid_history_limit_error(*limit);
  return AppCommand{AppCommand::History{*n.value}};
}

Result<AppCommand> clean_command(const Cli& cli, const Words& w) {
  // As in extract_command, a word on the command line takes precedence over the output option.
  return AppCommand{AppCommand::Clean{w.size() > 1 ? optional_word(w, 1) : cli.output}};
}

Result<AppCommand> config_command(const Cli&, const Words& w) {
  const auto* action_word = word_at(w, 1);
  if (!action_word) return AppCommand{AppCommand::Config{ConfigAction::Show, std::nullopt, std::nullopt}};
  const std::string lowered = ascii_lower(*action_word);
  const auto action = find_word(kConfigWords, lowered);
  if (!action) return usage_error(fill(kUnknownConfigAction, "action", python_repr(lowered)));
  // The third and fourth words are handed over for each action without a check here; for "krv
  // config show" both are normally absent.
  return AppCommand{AppCommand::Config{static_cast<ConfigAction>(*action), optional_word(w, 2),
                                       optional_word(w, 3)}};
}

Result<AppCommand> profiles_command(const Cli&, const Words& w) {
  const auto* second = word_at(w, 1);
  if (!second) return AppCommand{AppCommand::Profiles{std::nullopt, false}};
  const std::string lowered = ascii_lower(*second);
  // "reset" and "list" are tested before the fallback, so neither can be used as the word that the
  // last line stores. The word after "reset" keeps its letter case, while the fallback word is
  // stored lower-cased.
  if (lowered == "reset") return AppCommand{AppCommand::Profiles{optional_word(w, 2), true}};
  if (lowered == "list") return AppCommand{AppCommand::Profiles{std::nullopt, false}};
  return AppCommand{AppCommand::Profiles{lowered, false}};
}

Result<AppCommand> queue_command(const Cli&, const Words& w) {
  const auto* action_word = word_at(w, 1);
  if (!action_word) return AppCommand{AppCommand::Queue{QueueAction::List, {}}};
  const std::string lowered = ascii_lower(*action_word);
  const auto action = find_word(kQueueWords, lowered);
  if (!action) return usage_error(fill(kUnknownQueueAction, "action", python_repr(lowered)));
  // Skipping two words is valid because action_word was found, which means w has at least two.
  // "krv queue add a b" yields the add action with {"a", "b"}; with nothing after the action the
  // list is empty.
  return AppCommand{AppCommand::Queue{static_cast<QueueAction>(*action), Words(w.begin() + 2, w.end())}};
}

Result<AppCommand> resume_command(const Cli&, const Words& w) {
  // parse_word_command calls handlers only with a non-empty list, so begin() + 1 is at most end().
  // A bare "resume" gives an empty list.
  return AppCommand{AppCommand::Resume{Words(w.begin() + 1, w.end())}};
}

// The words are ignored; the settings come entirely from options already parsed into the Cli.
Result<AppCommand> server_command(const Cli& cli, const Words&) {
  return AppCommand{AppCommand::Server{cli.host, cli.port, cli.reload}};
}

Result<AppCommand> tui_command(const Cli&, const Words&) { return AppCommand{AppCommand::Tui{}}; }

Result<AppCommand> throttle_word_command(const Cli&, const Words& w) {
  // The word "throttle" is dropped because the throttle grammar expects its words without a
  // program name.
  auto parsed = parse_throttle_words(Words(w.begin() + 1, w.end()));
  // A help request also arrives on this path, since the throttle grammar reports it as an error.
  if (!parsed.ok()) return grammar_error_to_usage(std::move(parsed.error()));
  return AppCommand{AppCommand::Throttle{std::move(parsed.value())}};
}

Result<AppCommand> pip_command(const Cli&, const Words& w) {
  // Two table rows, "pip" and "pypi", lead here. The word is lowered again because the handler
  // receives the words as typed, and it is used both for the usage text and for the pypi_word
  // flag.
  const std::string sub = ascii_lower(w[0]);
  const bool pypi_word = sub == "pypi";
  const auto* second = word_at(w, 1);
  if (!second) return usage_error(fill(kPipUsage, "sub", sub));
  const std::string lowered = ascii_lower(*second);
  if (lowered == "install" || lowered == "upgrade") {
    const auto* package = word_at(w, 2);
    // The subcommand appears in the usage text as typed: "krv pip Install" gives "krv pip Install
    // <package>".
    if (!package) return usage_error(fill(fill(kPipInstallUsage, "sub", sub), "cmd", *second));
    const PipAction action = lowered == "install" ? PipAction::Install : PipAction::Upgrade;
    // "krv pip install foo" becomes the single target "pip:foo" with the install action.
    return AppCommand{AppCommand::Pip{{"pip:" + *package}, pypi_word, action}};
  }
  // The second word is not a known subcommand, so it is itself an argument; only the command word
  // is dropped. "krv pip foo -U" gives {"pip:foo", "-U"}.
  return AppCommand{AppCommand::Pip{pip_passthrough_args(Words(w.begin() + 1, w.end())), pypi_word,
                                    PipAction::Passthrough}};
}

Result<AppCommand> brew_command(const Cli&, const Words& w) {
  const auto* second = word_at(w, 1);
  if (!second) return usage_error(kBrewUsage);
  const std::string lowered = ascii_lower(*second);
  if (lowered == "install") {
    const auto* formula = word_at(w, 2);
    if (!formula) return usage_error(fill(kBrewInstallUsage, "cmd", *second));
    return AppCommand{AppCommand::Brew{*formula, BrewAction::Install}};
  }
  // The formula is optional for an upgrade and stays absent when not given, whereas install
  // requires one.
  if (lowered == "upgrade") return AppCommand{AppCommand::Brew{optional_word(w, 2), BrewAction::Upgrade}};
  if (lowered == "update") return AppCommand{AppCommand::Brew{std::nullopt, BrewAction::Update}};
  return AppCommand{AppCommand::Brew{std::nullopt, BrewAction::List}};
}

using Handler = Result<AppCommand> (*)(const Cli&, const Words&);

// One row of the dispatch table; word must be in lower case, because it is compared with the
// lowered first word.
struct WordCommand {
  std::string_view word;
  Handler handler;
};

// Rows may stand in any order since the words are distinct. Each word has 3 to 8 characters, the
// range that parse_word_command lets through; a shorter or longer word added here would not be
// reached until that range is widened.
constexpr std::array<WordCommand, 21> kWordCommands{{
    {"pip", pip_command},           {"tui", tui_command},
    {"auth", auth_command},         {"info", info_command},
    {"hash", hash_command},         {"pypi", pip_command},
    {"brew", brew_command},         {"clean", clean_command},
    {"bench", bench_command},       {"queue", queue_command},
    {"doctor", doctor_command},     {"config", config_command},
    {"resume", resume_command},     {"server", server_command},
    {"install", install_command},   {"extract", extract_command},
    {"history", history_command},   {"diagnose", doctor_command},
    {"netprobe", netprobe_command}, {"profiles", profiles_command},
    {"throttle", throttle_word_command},
}};

}  // namespace

// The inverse of the index cast in the handlers; the value must be a declared enumerator, as it
// indexes the table directly.
std::string_view to_text(AuthAction a) { return kAuthWords[static_cast<std::size_t>(a)]; }
std::string_view to_text(ConfigAction a) { return kConfigWords[static_cast<std::size_t>(a)]; }
std::string_view to_text(QueueAction a) { return kQueueWords[static_cast<std::size_t>(a)]; }
std::string_view to_text(BrewAction a) { return kBrewWords[static_cast<std::size_t>(a)]; }
std::string_view to_text(PipAction a) { return kPipWords[static_cast<std::size_t>(a)]; }

Result<AppCommand> parse_word_command(const Cli& cli) {
  const Words& words = cli.targets;
  // No command word is shorter than "pip" or longer than "throttle", so other lengths, such as a
  // typical URL, go straight to a download without a table search. An empty target list also ends
  // here.
  if (words.empty() || words[0].size() < 3 || words[0].size() > 8) {
    return AppCommand{AppCommand::Download{copy_cli(cli)}};
  }
  const std::string first = ascii_lower(words[0]);
  for (const auto& wc : kWordCommands) {
    // A first word that equals a command name is taken as that command in any letter case, so
    // "INFO" runs info_command and is not treated as a download target.
    if (wc.word == first) return wc.handler(cli, words);
  }
  return AppCommand{AppCommand::Download{copy_cli(cli)}};
}

std::vector<std::string> pip_passthrough_args(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  // Words that begin with a dash pass unchanged as options and the others get the "pip:" prefix;
  // an empty word is not an option and becomes "pip:".
  for (const auto& w : words) out.push_back(!w.empty() && w[0] == '-' ? w : "pip:" + w);
  return out;
}

Outcome invalid_history_limit_error(std::string_view value) {
  return usage_error(fill(kInvalidHistoryLimit, "value", python_repr(value)));
}

}  // namespace korvel
