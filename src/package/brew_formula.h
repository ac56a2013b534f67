// The formula a user may ask brew for, read by a grammar: a formula name,
// optionally qualified by its tap, and nothing else. brew reads a formula
// argument in more ways (a path to a .rb file or a bottle, a URL, which it
// downloads), any of which would run Ruby code that was never resolved and
// verified here; so brew is handed the formula rebuilt from its parsed parts,
// never the typed text. The same grammar reads the dependencies a formula
// document names.
//
//   formula := [ user "/" repo "/" ] name
//   user, repo := [A-Za-z0-9] [A-Za-z0-9_-]*
//   name    := [a-z0-9] [a-z0-9+_.@-]*, without "..", not ending in "." nor
//              in a suffix brew reads as a file (".rb", ".json", ".tar.gz")
//
// Error conventions: parse_brew_formula gives the Usage Outcome
// "invalid formula name: {}" (the operand quoted) for any other text.
#pragma once

#include <string>
#include <string_view>

#include "core/outcome.h"

namespace korvel {

struct BrewFormula {
  std::string user;  // empty with repo for a formula of the core tap
  std::string repo;
  std::string name;
  bool operator==(const BrewFormula&) const = default;

  // "name", or "user/repo/name".
  std::string text() const;
};

Result<BrewFormula> parse_brew_formula(std::string_view operand);

}  // namespace korvel
