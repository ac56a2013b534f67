// Usage errors in the argparse style of the main grammar ("fanfetch: error: ..."
// after the usage block of the stored main help), the throttle grammar's own
// rendering, and the two helpers of the word commands: usage_error and
// python_repr. Nothing here fails; a missing context item reads as empty text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option_parser.h"
#include "core/outcome.h"

namespace korvel {

enum class ErrorContextItem { InvalidArg, InvalidValue, ValidValues };

// The item as text (a list joined with ", "), or nothing when the error lacks it.
std::optional<std::string> context_value_text(const GrammarError& err, ErrorContextItem item);

// The option named in an error line: the invalid-argument text cut before its
// first " <"; the 11 long options with a short form are shown "-c/--connections".
std::string option_display_name(std::string_view invalid_arg);

// The option forms of each declared argument, in declaration order: "--long",
// "-s", then "--alias" for each long alias.
std::vector<std::vector<std::string>> collect_option_spellings(const CommandDef& cmd);

// Every argument that begins with "-" (not "--" itself) and neither equals an
// option form nor begins with an option form followed by "=", in argument order.
std::vector<std::string> unrecognized_args(const std::vector<std::string>& args,
                                           const std::vector<std::string>& forms);

// The full argparse-style text: the usage block of the main help (through its
// CR LF), the error line, "\n". `args` are the user's arguments as typed.
std::string render_argparse_error(const GrammarError& err, const std::vector<std::string>& args);

// A Usage outcome owning a copy of `text`.
Outcome usage_error(std::string_view text);

// The text quoted the way the earlier implementation quoted an offending word.
std::string python_repr(std::string_view text);

// A throttle-grammar error as a Usage outcome carrying the parser's own display.
Outcome grammar_error_to_usage(GrammarError err);

}  // namespace korvel
