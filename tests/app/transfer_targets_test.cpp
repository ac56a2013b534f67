#include "app/transfer_targets.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvel {
namespace {

using Lines = std::vector<std::string>;

TEST(TransferTargets, InputFileLineRules) {
  const struct {
    const char* text;
    Lines targets;
  } cases[] = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"  # comment\n\n   \nx#y\n", {"x#y"}},
      {"#only", {}},
      {"  url  \n", {"url"}},
      {"in\rside\n", {"in\rside"}},
      {"\xe2\x80\x83spaced\xe2\x80\x83\n", {"spaced"}},  // Unicode blanks trimmed
      {"last-without-lf", {"last-without-lf"}},
  };
  for (const auto& c : cases) EXPECT_EQ(input_file_targets(c.text), c.targets) << c.text;
}

TEST(TransferTargets, CommandLineTargetsComeFirstAndUntouched) {
  test::TempDir dir;
  test::write_file(dir / "list.txt", "# header\r\nhttp://h/1\r\n\r\n  http://h/2  \r\n");
  Cli cli;
  cli.targets = {" raw ", ""};
  cli.input_file = (dir / "list.txt").string();
  const CollectedTargets got = collect_targets(cli);
  EXPECT_EQ(got.targets, (Lines{" raw ", "", "http://h/1", "http://h/2"}));
  EXPECT_FALSE(got.input_error.has_value());
}

TEST(TransferTargets, UnreadableOrNonUtf8InputFileIsReported) {
  test::TempDir dir;
  Cli cli;
  cli.targets = {"kept"};
  cli.input_file = (dir / "missing.txt").string();
  CollectedTargets got = collect_targets(cli);
  EXPECT_EQ(got.targets, Lines{"kept"});
  ASSERT_TRUE(got.input_error.has_value());
  EXPECT_EQ(got.input_error->kind(), OutcomeKind::Failure);
  EXPECT_EQ(got.input_error->text(),
            "cannot read input file " + *cli.input_file + ": No such file or directory");

  test::write_file(dir / "bad.txt", "http://h/1\n\xff\xfe\n");
  cli.input_file = (dir / "bad.txt").string();
  got = collect_targets(cli);
  EXPECT_EQ(got.targets, Lines{"kept"});
  ASSERT_TRUE(got.input_error.has_value());
  EXPECT_EQ(got.input_error->text(),
            "cannot read input file " + *cli.input_file + ": stream did not contain valid UTF-8");

  cli.input_file = dir.path().string();  // a directory
  got = collect_targets(cli);
  EXPECT_TRUE(got.input_error.has_value());
}

// Editors on some systems start a UTF-8 file with a byte-order mark; it does
// not belong to the first line. Elsewhere U+FEFF is text like any other.
TEST(TransferTargets, ALeadingByteOrderMarkIsDropped) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    std::string text;
    Lines targets;
  } cases[] = {
      {bom + "http://h/1\r\nhttp://h/2\r\n", {"http://h/1", "http://h/2"}},
      {bom + "# my list\nhttp://h/1\n", {"http://h/1"}},
      {bom, {}},
      {bom + bom + "x\n", {bom + "x"}},
      {"x\n" + bom + "y\n", {"x", bom + "y"}},
  };
  for (const auto& c : cases) {
    Cli cli;
    cli.input_file = "list.txt";
    const CollectedTargets got =
        collect_targets(cli, [&](const std::filesystem::path&) -> Result<std::string> { return c.text; });
    EXPECT_EQ(got.targets, c.targets) << c.text;
    EXPECT_FALSE(got.input_error.has_value());
  }
}

}  // namespace
}  // namespace korvel
