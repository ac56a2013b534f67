#include "cli/argparse_errors.h"

#include <array>

#include "cli/cli_grammar.h"
#include "cli/help_texts.h"

namespace korvel {

namespace {

struct ShortForm {
  std::string_view long_form;
  std::string_view shown;
};

constexpr std::array<ShortForm, 11> kShortForms{{
    {"--audio", "-a/--audio"},
    {"--video", "-v/--video"},
    {"--lossless", "-l/--lossless"},
    {"--connections", "-c/--connections"},
    {"--output", "-o/--output"},
    {"--input-file", "-i/--input-file"},
    {"--extract", "-x/--extract"},
    {"--format", "-f/--format"},
    {"--quiet", "-q/--quiet"},
    {"--yes", "-y/--yes"},
    {"--quality", "-Q/--quality"},
}};

std::string_view cut_at_value_name(std::string_view arg) {
  const auto pos = arg.find(" <");
  return pos == std::string_view::npos ? arg : arg.substr(0, pos);
}

// The stored main help from its start through the line end before the first
// empty line.
std::string_view usage_block() {
  const std::string_view help = main_help_text;
  const auto blank = help.find("\r\n\r\n");
  return blank == std::string_view::npos ? help : help.substr(0, blank + 2);
}

std::string error_line(const GrammarError& err, const std::vector<std::string>& args) {
  const std::string arg = context_value_text(err, ErrorContextItem::InvalidArg).value_or("");
  const std::string value = context_value_text(err, ErrorContextItem::InvalidValue).value_or("");
  const std::string opt = option_display_name(arg);
  switch (err.kind) {
    case GrammarErrorKind::InvalidValue:
      if (value.empty()) return "fanfetch: error: argument " + opt + ": expected one argument";
      return "fanfetch: error: argument " + opt + ": invalid choice: '" + value +
             "' (choose from " +
             context_value_text(err, ErrorContextItem::ValidValues).value_or("") + ")";
    case GrammarErrorKind::ValueValidation: {
      const std::string_view cut = cut_at_value_name(arg);
      const bool is_float = cut == "--duration" || cut == "--stall-timeout";
      return "fanfetch: error: argument " + opt + ": invalid " + (is_float ? "float" : "int") +
             " value: '" + value + "'";
    }
    case GrammarErrorKind::UnknownArgument: {
      std::vector<std::string> forms;
      for (auto& per_arg : collect_option_spellings(cli_command())) {
        for (auto& f : per_arg) forms.push_back(std::move(f));
      }
      const auto items = unrecognized_args(args, forms);
      return "fanfetch: error: unrecognized arguments: " + (items.empty() ? arg : join_texts(items, " "));
    }
    default:
      if (!arg.empty()) return "fanfetch: error: argument " + opt + ": invalid value";
      return "fanfetch: error: invalid arguments";
  }
}

}  // namespace

std::optional<std::string> context_value_text(const GrammarError& err, ErrorContextItem item) {
  switch (item) {
    case ErrorContextItem::InvalidArg: return err.invalid_arg;
    case ErrorContextItem::InvalidValue: return err.invalid_value;
    case ErrorContextItem::ValidValues:
      if (err.valid_values) return join_texts(*err.valid_values, ", ");
      return std::nullopt;
  }
  return std::nullopt;
}

std::string option_display_name(std::string_view invalid_arg) {
  const std::string_view cut = cut_at_value_name(invalid_arg);
  for (const auto& f : kShortForms) {
    if (f.long_form == cut) return std::string(f.shown);
  }
  return std::string(cut);
}

std::vector<std::vector<std::string>> collect_option_spellings(const CommandDef& cmd) {
  std::vector<std::vector<std::string>> out;
  out.reserve(cmd.args.size());
  for (const auto& a : cmd.args) {
    std::vector<std::string> forms;
    if (!a.spec.long_name.empty()) forms.push_back("--" + std::string(a.spec.long_name));
    if (a.spec.short_name != 0) forms.push_back(std::string("-") + a.spec.short_name);
    if (!a.spec.hidden_alias.empty()) forms.push_back("--" + std::string(a.spec.hidden_alias));
    out.push_back(std::move(forms));
  }
  return out;
}

std::vector<std::string> unrecognized_args(const std::vector<std::string>& args,
                                           const std::vector<std::string>& forms) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.empty() || a[0] != '-' || a == "--") continue;
    bool recognized = false;
    for (const auto& f : forms) {
      if (a == f || (a.size() > f.size() && a.compare(0, f.size(), f) == 0 && a[f.size()] == '=')) {
        recognized = true;
        break;
      }
    }
    if (!recognized) out.push_back(a);
  }
  return out;
}

std::string render_argparse_error(const GrammarError& err, const std::vector<std::string>& args) {
  return std::string(usage_block()) + error_line(err, args) + "\n";
}

Outcome usage_error(std::string_view text) { return Outcome::usage(std::string(text)); }

std::string python_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c == quote) out += '\\';
        out += c;
    }
  }
  out += quote;
  return out;
}

Outcome grammar_error_to_usage(GrammarError err) {
  return Outcome::usage(err.display());
}

}  // namespace korvel
