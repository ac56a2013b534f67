// The table-driven command-line option parser shared by both grammars.
//
// A grammar is a CommandDef: a program name, optional display name and version,
// its declared arguments (ArgSpec rows, usually constexpr tables) and its help
// text. parse_args() reads an argument vector (program name first) left to right
// and stops at the first error or at the first help or version request:
//   - long options take "--name value" or "--name=value"; a flag given "=value"
//     is an error; long names match only in full;
//   - short options take "-x value", "-xvalue" or "-x=value"; short flags
//     cluster ("-qy"), and a value option may end a cluster ("-qo dir");
//   - "--" ends option parsing; a lone "-" is a value;
//   - a separate word beginning with "-" is never taken as a value;
//   - a single-valued option or flag given twice is an error; lists accumulate;
//   - values are converted (integer, float, value set) as soon as they are read;
//   - afterwards every option not given receives its default text, converted.
// Failures and help/version requests are GrammarError values (never thrown).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/value_sets.h"

namespace korvel {

enum class ArgKind : std::uint8_t {
  Flag,            // no value; true when given (or its declared default)
  OffFlag,         // no value; false when given, declared default "true"
  Value,           // exactly one value per occurrence, one occurrence
  OptionalValue,   // none or one value; given bare it takes its bare value
  List,            // one value per occurrence, every occurrence kept
  Positional,      // the next positional word
  PositionalList,  // every remaining positional word
  VersionFlag,     // requests the version
};

enum class ValueType : std::uint8_t { Bool, Text, Integer, Float, Choice };

// One declared argument. Names are given without their dashes.
struct ArgSpec {
  std::string_view id;
  std::string_view long_name;     // empty for positionals
  char short_name = 0;            // 0 when none
  std::string_view hidden_alias;  // a further long spelling shown nowhere; empty when none
  std::string_view value_name;
  ArgKind kind = ArgKind::Flag;
  ValueType type = ValueType::Bool;
  ValueSet choices;  // for ValueType::Choice
  TypedDefault default_value;
  std::string_view bare_value;  // for ArgKind::OptionalValue
  std::string_view help;        // kept with the declaration; never shown
};

struct ArgDef {
  ArgSpec spec;
  std::optional<std::string> default_text;
};

struct CommandDef {
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> version;
  std::string about;
  std::string long_about;
  std::vector<ArgDef> args;  // in declaration (display) order
  // The argument group holding every argument: several members may be given
  // together and none is required, so it constrains nothing.
  std::string group;
  std::string help_text;
  // The parser's own "-V, --version" request flag, used only when a version is set.
  bool builtin_version_flag = true;
};

// Adds an argument at the next place of the display order.
void add_arg(CommandDef& cmd, const ArgSpec& spec, std::optional<std::string> default_text);

// The default texts of a table, one per row (absent where a row declares none).
// Grammars format them once per process and keep them.
std::vector<std::optional<std::string>> format_default_texts(std::span<const ArgSpec> specs);

// Adds every row of a table with its formatted default text.
void add_args(CommandDef& cmd, std::span<const ArgSpec> specs,
              const std::vector<std::optional<std::string>>& default_texts);

// A fresh command named `name`, given its arguments and texts by `build`, with
// `help_text` as its stored help.
CommandDef grammar_command(std::string name, CommandDef (*build)(CommandDef),
                           std::string_view help_text);

// The texts joined with `sep` (lists of valid values are joined with ", ").
std::string join_texts(const std::vector<std::string>& items, std::string_view sep);

// How the parser names an argument in its messages: "--json",
// "--output <OUTPUT>", "--anti-throttle [<ANTI_THROTTLE>]", "[SUBCOMMAND]",
// "[extra_args]...".
std::string arg_display(const ArgSpec& spec);

enum class GrammarErrorKind : std::uint8_t {
  InvalidValue,          // outside a value set, or no value where one is needed
  UnknownArgument,       // no such option, or a positional word with no place
  ValueValidation,       // a number that does not convert
  ArgumentConflict,      // a single-valued option or flag given twice
  TooManyValues,         // a flag given a value with "="
  MissingRequiredArgument,
  DisplayHelp,
  DisplayVersion,
};

// An error of the option parser (or a help/version request), with the context
// items the argparse-style renderer reads and what its own display needs.
struct GrammarError {
  GrammarErrorKind kind = GrammarErrorKind::UnknownArgument;
  std::string message;  // the parser's message, without "error: "
  std::optional<std::string> invalid_arg;
  std::optional<std::string> invalid_value;
  std::optional<std::vector<std::string>> valid_values;
  std::string usage;         // the command's "Usage: ..." line
  std::string help_text;     // for DisplayHelp
  std::string version_text;  // for DisplayVersion

  // The parser's own rendering: "error: ...", an empty line, the usage line and
  // a pointer to --help; the help text or the version line for those requests.
  std::string display() const;
};

// The error "the following required argument was not provided: <id>".
GrammarError missing_required_argument(const CommandDef& cmd, std::string_view id);

// A value or the grammar error that prevented it.
template <class T>
class GrammarResult {
 public:
  GrammarResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  GrammarResult(GrammarError err) : v_(std::in_place_index<1>, std::move(err)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  GrammarError& error() { return std::get<1>(v_); }
  const GrammarError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, GrammarError> v_;
};

// A converted value: bool, text, integer, float, or the index into a value set.
using MatchedValue = std::variant<bool, std::string, std::int64_t, double, std::size_t>;

// What a successful parse matched, by argument id; values are taken out once.
class Matches {
 public:
  Matches() = default;
  explicit Matches(const CommandDef& cmd);

  // The value is made in place: gcc 12 at -O2 takes a moved-from temporary
  // variant for an uninitialised one (-Wmaybe-uninitialized).
  template <class T>
  void push(std::size_t arg, T&& v) {
    values_[arg].emplace_back(std::in_place_type<std::decay_t<T>>, std::forward<T>(v));
  }
  bool has(std::size_t arg) const { return !values_[arg].empty(); }

  // Every value stored under `id`, in command-line order (empty when none).
  std::vector<MatchedValue> take_all(std::string_view id);
  // The one value stored under `id`, if any.
  std::optional<MatchedValue> take_one(std::string_view id);

 private:
  std::size_t index_of(std::string_view id) const;
  std::vector<std::string> ids_;
  std::vector<std::vector<MatchedValue>> values_;
};

// A stored value of another type than its field is a fault of the declaration,
// never of the input: it ends the process.
[[noreturn]] void declaration_fault(std::string_view id);

template <class T>
T matched_as(const MatchedValue& v, std::string_view id) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  declaration_fault(id);
}

// Parses `argv` (its first element is the program name and is skipped).
GrammarResult<Matches> parse_args(const CommandDef& cmd, const std::vector<std::string>& argv);

}  // namespace korvel
