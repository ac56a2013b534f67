// The throttle grammar: its 24 declarations in ThrottleCli field order, the
// command definition built from them, and the filling of the ThrottleCli.
// Its errors keep the option parser's own rendering (GrammarError::display).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cli/option_parser.h"
#include "cli/throttle_cli.h"

namespace korvel {

std::span<const ArgSpec> throttle_arg_specs();

// Adds the "ThrottleCli" group, the 24 arguments and the command description.
CommandDef build_throttle_command(CommandDef cmd);

// A fresh definition: "krv throttle", build_throttle_command, the stored
// throttle help as help text; no display name, no version.
CommandDef throttle_command();

// Fills a ThrottleCli from a successful parse (consuming the matches).
GrammarResult<ThrottleCli> throttle_cli_from_matches(const CommandDef& cmd, Matches& matches);

// Parses words (no program name) with a fresh throttle_command. A help request
// among them comes back as a DisplayHelp error like any other grammar error.
GrammarResult<ThrottleCli> parse_throttle_words(std::vector<std::string> words);

}  // namespace korvel
