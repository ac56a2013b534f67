// The argument front: chooses the grammar from the first argument and turns the
// user's arguments (without the program path) into a ParseOutcome. Failures are
// Usage outcomes whose text is complete and ends with a newline; nothing here
// writes to a stream or ends the process.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/cli_record.h"
#include "cli/throttle_cli.h"
#include "core/outcome.h"

namespace korvel {

struct ParseOutcome {
  struct Command { Cli cli; };            // the main grammar parsed
  struct Throttle { ThrottleCli cli; };   // the throttle grammar parsed
  struct Help {};                         // print the stored main help
  struct ThrottleHelp {};                 // print the stored throttle help
  struct Version {};                      // print the version line

  std::variant<Command, Throttle, Help, ThrottleHelp, Version> value;
};

// Whether the first argument selects the throttle grammar: exactly 8 bytes that
// read "throttle" after ASCII lower-casing.
bool selects_throttle_grammar(const std::vector<std::string>& args);

Result<ParseOutcome> parse_cli(std::vector<std::string> args);

// "Command(Cli { ... })", "Help", ... for internal-error messages.
std::string debug_text(const ParseOutcome& outcome);

}  // namespace korvel
