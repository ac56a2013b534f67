// The main grammar: its option table (one row per Cli field, in field order),
// the command definition built from it, and the filling of the Cli record from
// what the parser matched.
#pragma once

#include <span>

#include "cli/cli_record.h"
#include "cli/option_parser.h"

namespace korvel {

// The 79 declarations of the main grammar, in Cli field order.
std::span<const ArgSpec> cli_arg_specs();

// Adds the "Cli" group and the 79 options to `cmd` and sets the command-level
// texts (about, display name "fanfetch (korvel)", version "v1.1.0") and switches
// the parser's own version flag off.
CommandDef build_cli_command(CommandDef cmd);

// A fresh definition of the main grammar: "fanfetch", the options of
// build_cli_command, the --version flag and the stored main help as help text.
CommandDef cli_command();

// Fills a Cli from the matches of a successful parse (consuming them). Fails
// only if a field that always has a value found none.
GrammarResult<Cli> cli_from_matches(const CommandDef& cmd, Matches& matches);

}  // namespace korvel
