#include "cli/parse_cli.h"

#include "cli/argparse_errors.h"
#include "cli/cli_grammar.h"
#include "cli/throttle_grammar.h"
#include "core/text.h"

namespace korvel {

namespace {

Result<ParseOutcome> parse_throttle(std::vector<std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return ParseOutcome{ParseOutcome::ThrottleHelp{}};
  }
  args.erase(args.begin());
  auto parsed = parse_throttle_words(std::move(args));
  if (!parsed.ok()) return grammar_error_to_usage(std::move(parsed.error()));
  return ParseOutcome{ParseOutcome::Throttle{std::move(parsed.value())}};
}

Result<ParseOutcome> parse_main(std::vector<std::string> args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("fanfetch");
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandDef cmd = cli_command();
  auto parsed = parse_args(cmd, argv);
  std::optional<GrammarError> err;
  if (parsed.ok()) {
    auto cli = cli_from_matches(cmd, parsed.value());
    if (cli.ok()) return ParseOutcome{ParseOutcome::Command{std::move(cli.value())}};
    err = std::move(cli.error());
  } else {
    err = std::move(parsed.error());
  }
  if (err->kind == GrammarErrorKind::DisplayHelp) return ParseOutcome{ParseOutcome::Help{}};
  if (err->kind == GrammarErrorKind::DisplayVersion) return ParseOutcome{ParseOutcome::Version{}};
  return usage_error(render_argparse_error(*err, args));
}

}  // namespace

bool selects_throttle_grammar(const std::vector<std::string>& args) {
  return !args.empty() && args[0].size() == 8 && ascii_lower(args[0]) == "throttle";
}

Result<ParseOutcome> parse_cli(std::vector<std::string> args) {
  if (selects_throttle_grammar(args)) return parse_throttle(std::move(args));
  return parse_main(std::move(args));
}

std::string debug_text(const ParseOutcome& outcome) {
  struct Visitor {
    std::string operator()(const ParseOutcome::Command& c) const {
      return "Command(" + debug_text(c.cli) + ")";
    }
    std::string operator()(const ParseOutcome::Throttle& t) const {
      return "Throttle(" + debug_text(t.cli) + ")";
    }
    std::string operator()(const ParseOutcome::Help&) const { return "Help"; }
    std::string operator()(const ParseOutcome::ThrottleHelp&) const { return "ThrottleHelp"; }
    std::string operator()(const ParseOutcome::Version&) const { return "Version"; }
  };
  return std::visit(Visitor{}, outcome.value);
}

}  // namespace korvel
