// The requirement a user may ask pip for, read by a grammar: a project name,
// optional extras and optional version clauses, and nothing else. pip reads a
// requirement text in many more ways (a path, a URL, a file or directory in
// the working directory, environment markers), any of which would install or
// build code that was never resolved and verified here; so what pip is handed
// is never the typed text but the requirement rebuilt from its parsed parts.
//
//   requirement := name [ "[" extra { "," extra } "]" ] [ clauses | "(" clauses ")" ]
//   clauses     := clause { "," clause }
//   clause      := operator version
//   operator    := "===" | "==" | "!=" | "<=" | ">=" | "~=" | "<" | ">"
//   name, extra := [A-Za-z0-9] [A-Za-z0-9._-]* ending in a letter or digit,
//                  and not ending in an archive suffix pip reads (".whl", ...)
//   version     := one or more of [A-Za-z0-9.*+!_-]
//
// Blanks (U+0020 only) may stand before the clauses or their parenthesis,
// inside the parentheses, and around operators and commas; nowhere else.
// Each clause must be one pip reads (net/sites/pep440.h is_valid_specifier:
// "==1.0.*" but not ">=1.0.*" or "~=1"), so that the version resolved here
// is the one pip is asked for.
//
// Error conventions: parse_pip_requirement gives the Usage Outcome
// "invalid package name: {}" (the operand quoted) for any other text, and
// "invalid version clause: {}" (the clause quoted) for a clause pip does not
// read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"

namespace korvel {

struct VersionClause {
  std::string op;       // one of the operators above
  std::string version;  // as typed
  bool operator==(const VersionClause&) const = default;
};

struct PipRequirement {
  std::string name;  // as typed
  std::vector<std::string> extras;
  std::vector<VersionClause> clauses;
  bool operator==(const PipRequirement&) const = default;

  // The canonical text: "name[a,b]>=1,<2", no blanks, no parentheses.
  std::string text() const;
  // The same without the extras: what picks the project's file.
  std::string project_text() const;
};

Result<PipRequirement> parse_pip_requirement(std::string_view operand);

}  // namespace korvel
