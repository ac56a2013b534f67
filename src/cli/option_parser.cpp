#include "cli/option_parser.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "cli/numbers.h"
#include "core/text.h"

namespace korvel {

namespace {

bool is_positional(ArgKind k) { return k == ArgKind::Positional || k == ArgKind::PositionalList; }
bool takes_no_value(ArgKind k) {
  return k == ArgKind::Flag || k == ArgKind::OffFlag || k == ArgKind::VersionFlag;
}
bool accumulates(ArgKind k) { return k == ArgKind::List || k == ArgKind::PositionalList; }

std::string usage_line(const CommandDef& cmd) {
  std::string out = "Usage: ";
  out.append(cmd.name).append(" [OPTIONS]");
  for (const auto& a : cmd.args) {
    if (is_positional(a.spec.kind)) out.append(" ").append(arg_display(a.spec));
  }
  return out;
}

std::string_view rtrim_blank(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads one argument vector against one command definition.
class Parser {
 public:
  explicit Parser(const CommandDef& cmd) : cmd_(cmd), matches_(cmd), seen_(cmd.args.size()) {}

  GrammarResult<Matches> run(const std::vector<std::string>& argv) {
    for (std::size_t i = 1; i < argv.size(); ++i) {
      if (auto err = step(argv[i])) return std::move(*err);
    }
    if (auto err = finish_pending()) return std::move(*err);
    if (auto err = apply_defaults()) return std::move(*err);
    return std::move(matches_);
  }

 private:
  using MaybeError = std::optional<GrammarError>;

  MaybeError step(const std::string& arg) {
    if (!trailing_) {
      if (arg == "--") {
        trailing_ = true;
        return finish_pending();
      }
      if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) return long_option(arg);
      if (arg.size() > 1 && arg[0] == '-') return short_cluster(arg);
      if (pending_) {
        const std::size_t idx = *pending_;
        pending_.reset();
        return occurrence(idx, arg);
      }
    }
    return positional(arg);
  }

  MaybeError long_option(std::string_view arg) {
    std::string_view body = arg.substr(2);
    std::optional<std::string_view> attached;
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (body == "help") {
      if (attached) return too_many_values("--help", *attached);
      if (auto err = finish_pending()) return err;
      return request(GrammarErrorKind::DisplayHelp);
    }
    if (builtin_version() && body == "version") {
      if (attached) return too_many_values("--version", *attached);
      if (auto err = finish_pending()) return err;
      return request(GrammarErrorKind::DisplayVersion);
    }
    const auto idx = find_long(body);
    if (!idx) return unknown("--" + std::string(body));
    const ArgSpec& spec = cmd_.args[*idx].spec;
    if (takes_no_value(spec.kind) && attached) return too_many_values(arg_display(spec), *attached);
    if (auto err = finish_pending()) return err;
    if (attached || takes_no_value(spec.kind)) return occurrence(*idx, attached);
    pending_ = *idx;
    return std::nullopt;
  }

  MaybeError short_cluster(std::string_view arg) {
    std::size_t pos = 1;
    bool first = true;
    while (pos < arg.size()) {
      const std::size_t start = pos;
      utf8_next(arg, pos);
      const std::string_view letter = arg.substr(start, pos - start);
      const bool is_help = letter == "h";
      const bool is_version = builtin_version() && letter == "V";
      const auto idx = letter.size() == 1 ? find_short(letter[0]) : std::nullopt;
      if (!is_help && !is_version && !idx) return unknown("-" + std::string(letter));
      if (first) {
        if (auto err = finish_pending()) return err;
        first = false;
      }
      std::string_view rest = arg.substr(pos);
      const bool has_eq = !rest.empty() && rest[0] == '=';
      if (has_eq) rest.remove_prefix(1);
      // A flag given a value with "=" is refused as its long form would be.
      if (is_help) return has_eq ? too_many_values("--help", rest) : request(GrammarErrorKind::DisplayHelp);
      if (is_version) {
        return has_eq ? too_many_values("--version", rest) : request(GrammarErrorKind::DisplayVersion);
      }
      const ArgSpec& spec = cmd_.args[*idx].spec;
      if (takes_no_value(spec.kind)) {
        if (has_eq) return too_many_values(arg_display(spec), rest);
        if (auto err = occurrence(*idx, std::nullopt)) return err;
        continue;
      }
      if (has_eq || !rest.empty()) return occurrence(*idx, rest);
      pending_ = *idx;
      return std::nullopt;
    }
    return std::nullopt;
  }

  MaybeError positional(std::string_view word) {
    while (next_positional_ < cmd_.args.size() &&
           !is_positional(cmd_.args[next_positional_].spec.kind)) {
      ++next_positional_;
    }
    if (next_positional_ >= cmd_.args.size()) return unknown(std::string(word));
    const std::size_t idx = next_positional_;
    if (cmd_.args[idx].spec.kind == ArgKind::Positional) ++next_positional_;
    return occurrence(idx, word);
  }

  // A value option met without its value when the next word cannot supply one.
  MaybeError finish_pending() {
    if (!pending_) return std::nullopt;
    const std::size_t idx = *pending_;
    pending_.reset();
    return occurrence(idx, std::nullopt);
  }

  // One complete occurrence of an argument with its value (if any).
  MaybeError occurrence(std::size_t idx, std::optional<std::string_view> value) {
    const ArgDef& def = cmd_.args[idx];
    const ArgSpec& spec = def.spec;
    if (spec.kind == ArgKind::VersionFlag) return request(GrammarErrorKind::DisplayVersion);
    std::string text;
    if (value) {
      text = std::string(*value);
    } else if (spec.kind == ArgKind::Flag) {
      text = "true";
    } else if (spec.kind == ArgKind::OffFlag) {
      text = "false";
    } else if (spec.kind == ArgKind::OptionalValue) {
      text = std::string(spec.bare_value);
    } else {
      return empty_value(spec);
    }
    if (seen_[idx] && !accumulates(spec.kind)) return conflict(spec);
    seen_[idx] = true;
    return store(idx, text);
  }

  MaybeError store(std::size_t idx, std::string_view text) {
    const ArgSpec& spec = cmd_.args[idx].spec;
    switch (spec.type) {
      case ValueType::Bool:
        if (text == "true" || text == "false") {
          matches_.push(idx, text == "true");
          return std::nullopt;
        }
        return validation(spec, text, "provided string was not `true` or `false`");
      case ValueType::Text:
        matches_.push(idx, std::string(text));
        return std::nullopt;
      case ValueType::Integer: {
        const auto n = parse_int64(text);
        if (!n.value) return validation(spec, text, n.error);
        matches_.push(idx, *n.value);
        return std::nullopt;
      }
      case ValueType::Float: {
        const auto n = parse_float64(text);
        if (!n.value) return validation(spec, text, n.error);
        matches_.push(idx, *n.value);
        return std::nullopt;
      }
      case ValueType::Choice: {
        const auto i = match_value(spec.choices, text);
        if (!i) return invalid_choice(spec, text);
        matches_.push(idx, *i);
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  MaybeError apply_defaults() {
    for (std::size_t idx = 0; idx < cmd_.args.size(); ++idx) {
      if (matches_.has(idx)) continue;
      const ArgDef& def = cmd_.args[idx];
      std::optional<std::string> text = def.default_text;
      if (!text && def.spec.kind == ArgKind::Flag) text = "false";
      if (!text && def.spec.kind == ArgKind::OffFlag) text = "true";
      if (!text) continue;
      if (auto err = store(idx, *text)) return err;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> find_long(std::string_view name) const {
    for (std::size_t i = 0; i < cmd_.args.size(); ++i) {
      const ArgSpec& s = cmd_.args[i].spec;
      if (is_positional(s.kind)) continue;
      if (s.long_name == name || (!s.hidden_alias.empty() && s.hidden_alias == name)) return i;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> find_short(char c) const {
    if (c == 0) return std::nullopt;
    for (std::size_t i = 0; i < cmd_.args.size(); ++i) {
      if (cmd_.args[i].spec.short_name == c && !is_positional(cmd_.args[i].spec.kind)) return i;
    }
    return std::nullopt;
  }

  bool builtin_version() const { return cmd_.builtin_version_flag && cmd_.version.has_value(); }

  GrammarError base(GrammarErrorKind kind, std::string message) const {
    GrammarError e;
    e.kind = kind;
    e.message = std::move(message);
    e.usage = usage_line(cmd_);
    return e;
  }

  GrammarError request(GrammarErrorKind kind) const {
    GrammarError e = base(kind, kind == GrammarErrorKind::DisplayHelp ? "help requested" : "version requested");
    if (kind == GrammarErrorKind::DisplayHelp) e.help_text = cmd_.help_text;
    if (kind == GrammarErrorKind::DisplayVersion) {
      e.version_text = cmd_.display_name.value_or(cmd_.name) + " " + cmd_.version.value_or("") + "\n";
    }
    return e;
  }

  GrammarError unknown(std::string arg) const {
    GrammarError e = base(GrammarErrorKind::UnknownArgument, "unexpected argument '" + arg + "' found");
    e.invalid_arg = std::move(arg);
    return e;
  }

  GrammarError too_many_values(std::string arg, std::string_view value) const {
    GrammarError e = base(GrammarErrorKind::TooManyValues,
                          "unexpected value '" + std::string(value) + "' for '" + arg +
                              "' found; no more were expected");
    e.invalid_arg = std::move(arg);
    e.invalid_value = std::string(value);
    return e;
  }

  GrammarError empty_value(const ArgSpec& spec) const {
    const std::string arg = arg_display(spec);
    std::string msg = "a value is required for '" + arg + "' but none was supplied";
    GrammarError e = base(GrammarErrorKind::InvalidValue, "");
    if (spec.type == ValueType::Choice) {
      e.valid_values = value_names(spec.choices);
      msg += "\n  [possible values: " + join_texts(*e.valid_values, ", ") + "]";
    }
    e.message = std::move(msg);
    e.invalid_arg = arg;
    return e;
  }

  GrammarError invalid_choice(const ArgSpec& spec, std::string_view value) const {
    const std::string arg = arg_display(spec);
    GrammarError e = base(GrammarErrorKind::InvalidValue, "");
    e.valid_values = value_names(spec.choices);
    e.message = "invalid value '" + std::string(value) + "' for '" + arg +
                "'\n  [possible values: " + join_texts(*e.valid_values, ", ") + "]";
    e.invalid_arg = arg;
    e.invalid_value = std::string(value);
    return e;
  }

  GrammarError validation(const ArgSpec& spec, std::string_view value, std::string_view cause) const {
    const std::string arg = arg_display(spec);
    GrammarError e = base(GrammarErrorKind::ValueValidation,
                          "invalid value '" + std::string(value) + "' for '" + arg + "': " +
                              std::string(cause));
    e.invalid_arg = arg;
    e.invalid_value = std::string(value);
    return e;
  }

  GrammarError conflict(const ArgSpec& spec) const {
    const std::string arg = arg_display(spec);
    GrammarError e = base(GrammarErrorKind::ArgumentConflict,
                          "the argument '" + arg + "' cannot be used multiple times");
    e.invalid_arg = arg;
    return e;
  }

  const CommandDef& cmd_;
  Matches matches_;
  std::vector<bool> seen_;
  std::optional<std::size_t> pending_;
  std::size_t next_positional_ = 0;
  bool trailing_ = false;
};

}  // namespace

void add_arg(CommandDef& cmd, const ArgSpec& spec, std::optional<std::string> default_text) {
  cmd.args.push_back(ArgDef{spec, std::move(default_text)});
}

std::vector<std::optional<std::string>> format_default_texts(std::span<const ArgSpec> specs) {
  std::vector<std::optional<std::string>> out;
  out.reserve(specs.size());
  for (const auto& s : specs) out.push_back(default_text(s.default_value));
  return out;
}

void add_args(CommandDef& cmd, std::span<const ArgSpec> specs,
              const std::vector<std::optional<std::string>>& default_texts) {
  for (std::size_t i = 0; i < specs.size(); ++i) add_arg(cmd, specs[i], default_texts.at(i));
}

CommandDef grammar_command(std::string name, CommandDef (*build)(CommandDef),
                           std::string_view help_text) {
  CommandDef cmd;
  cmd.name = std::move(name);
  cmd = build(std::move(cmd));
  cmd.help_text = std::string(help_text);
  return cmd;
}

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string arg_display(const ArgSpec& spec) {
  const std::string value_name(spec.value_name);
  switch (spec.kind) {
    case ArgKind::Positional: return "[" + value_name + "]";
    case ArgKind::PositionalList: return "[" + value_name + "]...";
    default: break;
  }
  std::string out = spec.long_name.empty() ? std::string("-") + spec.short_name
                                           : "--" + std::string(spec.long_name);
  if (spec.kind == ArgKind::Value || spec.kind == ArgKind::List) out += " <" + value_name + ">";
  if (spec.kind == ArgKind::OptionalValue) out += " [<" + value_name + ">]";
  return out;
}

std::string GrammarError::display() const {
  switch (kind) {
    case GrammarErrorKind::DisplayHelp: return std::string(rtrim_blank(help_text)) + "\n";
    case GrammarErrorKind::DisplayVersion: return version_text;
    default: break;
  }
  return "error: " + message + "\n\n" + usage + "\n\nFor more information, try '--help'.\n";
}

GrammarError missing_required_argument(const CommandDef& cmd, std::string_view id) {
  GrammarError e;
  e.kind = GrammarErrorKind::MissingRequiredArgument;
  e.message = "the following required argument was not provided: " + std::string(id);
  e.usage = usage_line(cmd);
  return e;
}

Matches::Matches(const CommandDef& cmd) : values_(cmd.args.size()) {
  ids_.reserve(cmd.args.size());
  for (const auto& a : cmd.args) ids_.emplace_back(a.spec.id);
}

std::size_t Matches::index_of(std::string_view id) const {
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] == id) return i;
  }
  declaration_fault(id);
}

std::vector<MatchedValue> Matches::take_all(std::string_view id) {
  return std::exchange(values_[index_of(id)], {});
}

std::optional<MatchedValue> Matches::take_one(std::string_view id) {
  auto& vals = values_[index_of(id)];
  if (vals.empty()) return std::nullopt;
  MatchedValue v = std::move(vals.front());
  vals.clear();
  return v;
}

void declaration_fault(std::string_view id) {
  std::fprintf(stderr, "internal error: the option table does not match its record at '%.*s'\n",
               static_cast<int>(id.size()), id.data());
  std::abort();
}

GrammarResult<Matches> parse_args(const CommandDef& cmd, const std::vector<std::string>& argv) {
  return Parser(cmd).run(argv);
}

}  // namespace korvel
