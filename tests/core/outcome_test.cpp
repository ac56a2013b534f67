#include "core/outcome.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Outcome, TextFormsAndExitStatuses) {
  struct Case {
    Outcome outcome;
    std::string text;
    int status;
  };
  const Case cases[] = {
      {Outcome::ok(), "ok", 0},
      {Outcome::failure("boom"), "boom", 1},
      {Outcome::usage("bad flag"), "bad flag", 2},
      {Outcome::verification_failed("abc"), "verification failed: abc", 3},
      {Outcome::missing_dependency("7z"), "missing dependency: 7z", 4},
      {Outcome::interrupted("ctrl-c"), "interrupted: ctrl-c", 130},
      {Outcome::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "I/O error: No such file or directory", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome.text(), c.text);
    EXPECT_EQ(c.outcome.exit_status(), c.status) << c.text;
  }
}

TEST(Outcome, ExitCodeForKindName) {
  const std::pair<const char*, int> cases[] = {
      {"usage", 2},       {" USAGE ", 2},      {"Interrupted", 130}, {"\tdependency\n", 4},
      {"usage:", 1},      {"dependencies", 1}, {"usage error", 1},   {"", 1},
      {"   ", 1},         {"verification", 1}, {"\u00a0usage\u3000", 2},
  };
  for (const auto& [name, status] : cases) {
    EXPECT_EQ(exit_code_for_kind(name), status) << '"' << name << '"';
  }
}

TEST(Result, CarriesValueOrOutcome) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Outcome::usage("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), OutcomeKind::Usage);
  Status fine;
  EXPECT_TRUE(fine.ok());
}

}  // namespace
}  // namespace korvel
