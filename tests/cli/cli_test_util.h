// Helpers shared by the grammar tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/parse_cli.h"

namespace korvel::testing {

using Args = std::vector<std::string>;

// Parses arguments that must yield a main-grammar Cli.
inline Cli parse_main_ok(const Args& args) {
  auto r = parse_cli(args);
  if (!r.ok()) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    return Cli{};
  }
  auto* cmd = std::get_if<ParseOutcome::Command>(&r.value().value);
  if (!cmd) {
    ADD_FAILURE() << "not a Command: " << debug_text(r.value());
    return Cli{};
  }
  return cmd->cli;
}

// Parses arguments that must fail; returns the usage text.
inline std::string parse_error(const Args& args) {
  auto r = parse_cli(args);
  if (r.ok()) {
    ADD_FAILURE() << "expected an error, got " << debug_text(r.value());
    return {};
  }
  EXPECT_EQ(r.error().kind(), OutcomeKind::Usage);
  EXPECT_EQ(r.error().exit_status(), 2);
  return r.error().message();
}

inline std::string join_args(const Args& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace korvel::testing
