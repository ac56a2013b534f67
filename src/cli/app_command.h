// AppCommand: the command the dispatcher runs, made from a parsed Cli by the
// word-command parser. The first positional word, matched in any ASCII letter
// case and only when 3 to 8 bytes long, names a word command; any other first
// word (or none) makes a download carrying the whole Cli. Word-command errors
// are Usage outcomes whose texts begin with two blanks and end with "\n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_record.h"
#include "cli/throttle_cli.h"
#include "core/outcome.h"

namespace korvel {

enum class AuthAction : std::uint8_t { Set = 0, Status = 1, Remove = 2 };
enum class ConfigAction : std::uint8_t { Show = 0, Set = 1, Reset = 2, ResetHosts = 3 };
enum class QueueAction : std::uint8_t {
  Add = 0, List = 1, Pause = 2, Resume = 3, Remove = 4, Run = 5, LaunchdPlist = 6
};
enum class BrewAction : std::uint8_t { Install = 0, Update = 1, Upgrade = 2, List = 3 };
enum class PipAction : std::uint8_t { Install = 0, Upgrade = 1, Passthrough = 2 };

// The action words ("set", "reset-hosts", "launchd-plist", ...).
std::string_view to_text(AuthAction a);
std::string_view to_text(ConfigAction a);
std::string_view to_text(QueueAction a);
std::string_view to_text(BrewAction a);
std::string_view to_text(PipAction a);

struct AppCommand {
  struct Download { Cli cli; };
  struct Auth { std::optional<std::string> service; AuthAction action = AuthAction::Status; };
  struct Doctor {};
  struct Install { std::string target; };
  struct Info { std::string target; };
  struct Hash { std::string file; };
  struct Extract { std::string archive; std::optional<std::string> destination; };
  struct History { std::optional<std::int64_t> limit; };
  struct Clean { std::optional<std::string> directory; };
  struct Config {
    ConfigAction action = ConfigAction::Show;
    std::optional<std::string> key;
    std::optional<std::string> value;
  };
  struct Netprobe { std::string url; };
  struct Bench { std::string url; };
  struct Profiles { std::optional<std::string> host; bool reset = false; };
  struct Queue { QueueAction action = QueueAction::List; std::vector<std::string> args; };
  struct Resume { std::vector<std::string> targets; };
  struct Server { std::string host; std::int64_t port = 0; bool reload = false; };
  struct Tui {};
  struct Throttle { ThrottleCli cli; };
  struct Pip { std::vector<std::string> packages; bool pypi_word = false; PipAction action = PipAction::Install; };
  struct Brew { std::optional<std::string> formula; BrewAction action = BrewAction::List; };
  struct Version {};

  std::variant<Download, Auth, Doctor, Install, Info, Hash, Extract, History, Clean, Config,
               Netprobe, Bench, Profiles, Queue, Resume, Server, Tui, Throttle, Pip, Brew, Version>
      value;
};

// Turns the parsed Cli into the command to run, or a Usage error.
Result<AppCommand> parse_word_command(const Cli& cli);

// Pip targets from words: a word starting with "-" unchanged, any other word
// (the empty word included) as "pip:" followed by the word.
std::vector<std::string> pip_passthrough_args(const std::vector<std::string>& words);

// "  Invalid history limit: {value}\n" with the operand quoted by python_repr.
Outcome invalid_history_limit_error(std::string_view value);

}  // namespace korvel
