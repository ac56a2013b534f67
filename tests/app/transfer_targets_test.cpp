/*
 * Checks how download targets are gathered from the command line and from an input list, and how a
 * bad list is refused. One test hands text straight to input_file_targets; the others fill a Cli
 * and call collect_targets, which returns the targets together with an optional input_error. Real
 * files in a temporary directory cover opening and decoding, while injected readers such as
 * pieces_of control how the bytes are cut up or make them endless. A refused list adds no targets,
 * but those already on the command line stay.
 */
#include "app/transfer_targets.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvel {
namespace {

using Lines = std::vector<std::string>;

// Trimming comes before the comment and blank checks, so "  # comment" is skipped although its
// hash is not the first byte. A hash later in the line is kept, as in "x#y". A CR is dropped just
// before an LF; in "in\rside" it stays part of the target.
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
  for (const auto& c : cases) {
    auto got = input_file_targets(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.targets) << c.text;
  }
}

// Serves `text` in pieces of `piece` bytes, as a pipe would.
InputFileReader pieces_of(std::string text, std::size_t piece) {
  // The returned reader owns its copy of the text, so it can outlive the call that built it. The
  // loop ends at the first take that fails and hands that status back, which is how a cap stops
  // the reading. The piece size must be above zero or the position would not advance. An empty
  // text never calls take.
  return [text = std::move(text), piece](const std::filesystem::path&, const InputPieces& take) -> Status {
    for (std::size_t at = 0; at < text.size(); at += piece) {
      if (Status s = take(std::string_view(text).substr(at, piece)); !s) return s;
    }
    return {};
  };
}

TEST(TransferTargets, CommandLineTargetsComeFirstAndUntouched) {
  test::TempDir dir;
  test::write_file(dir / "list.txt", "# header\r\nhttp://h/1\r\n\r\n  http://h/2  \r\n");
  Cli cli;
  // In a list file, " raw " would be trimmed and the empty entry skipped. Given on the command
  // line, both pass through unchanged and in order.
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
  // The full text is compared, so the system's own wording for a missing file is part of what is
  // expected, after the path exactly as given.
  EXPECT_EQ(got.input_error->text(),
            "cannot read input file " + *cli.input_file + ": No such file or directory");

  // The first line is valid, yet it does not appear among the targets: a decoding error further
  // down discards the whole list, not just the line holding 0xff 0xfe.
  test::write_file(dir / "bad.txt", "http://h/1\n\xff\xfe\n");
  cli.input_file = (dir / "bad.txt").string();
  got = collect_targets(cli);
  EXPECT_EQ(got.targets, Lines{"kept"});
  ASSERT_TRUE(got.input_error.has_value());
  EXPECT_EQ(got.input_error->text(),
            "cannot read input file " + *cli.input_file + ": stream did not contain valid UTF-8");

  // Only the presence of an error is checked here, not its wording.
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
    // Pieces of two bytes cut the three-byte mark in half: EF BB arrives first, then BF with the
    // first byte of text. The mark must therefore be recognised across pieces. No list.txt has to
    // exist, because the injected reader ignores the path.
    const CollectedTargets got = collect_targets(cli, pieces_of(c.text, 2));
    EXPECT_EQ(got.targets, c.targets) << c.text;
    EXPECT_FALSE(got.input_error.has_value());
  }
}

// Lines split across pieces come out whole, whatever the piece size.
TEST(TransferTargets, PiecesMayEndAnywhere) {
  // The text is 38 bytes long, so a piece size of 64 delivers it at once, while a size of 1 splits
  // each multi-byte character. With size 2 the CR at offset 13 and its LF at 14 fall into
  // different pieces, as do the two bytes of the accented letter at 31 and 32.
  const std::string text = "\xEF\xBB\xBFhttp://h/1\r\n# c\n\xe2\x80\x83http://h/\xc3\xa9\nlast";
  for (std::size_t piece : {1, 2, 3, 7, 64}) {
    Cli cli;
    cli.input_file = "list.txt";
    const CollectedTargets got = collect_targets(cli, pieces_of(text, piece));
    EXPECT_EQ(got.targets, (Lines{"http://h/1", "http://h/\xc3\xa9", "last"})) << piece;
    EXPECT_FALSE(got.input_error.has_value()) << piece;
  }
}

// A list that passes a cap is read no further and refused as a usage error
// naming it; a line holding a NUL byte refuses the list, naming the line. The
// targets of the command line are kept, the list adds none.
TEST(TransferTargets, CapsAndNulBytesRefuseTheList) {
  // The caps are small enough for short rows to reach them one at a time. In the row for too many
  // bytes, five lines of 8 bytes make exactly 40 and the final x is byte 41, while its six lines
  // still fit the line cap. Blank and comment lines count too: "a\nb\n\n#\ne\nf\ng" has seven.
  // Rows with a NUL pass an explicit length, since a plain literal would end at the NUL.
  const InputListLimits small{.line_bytes = 8, .list_bytes = 40, .lines = 6};
  const struct {
    std::string label;
    std::string text;
    OutcomeKind kind;  // Ok: accepted
    std::string cause;
  } cases[] = {
      {"lines at the caps", "12345678\n1234567\r\n\n#", OutcomeKind::Ok, ""},
      {"a long line", "a\n123456789\n", OutcomeKind::Usage, "line 2 is longer than 8 bytes"},
      {"a long last line", "a\nb\n123456789", OutcomeKind::Usage, "line 3 is longer than 8 bytes"},
      {"too many lines", "a\nb\n\n#\ne\nf\ng", OutcomeKind::Usage, "more than 6 lines"},
      {"too many bytes", "1234567\n1234567\n1234567\n1234567\n1234567\nx", OutcomeKind::Usage,
       "more than 40 bytes"},
      {"a NUL byte", std::string("a\n\nb\0x\nc\n", 9), OutcomeKind::Failure, "line 3 holds a NUL byte"},
      {"a NUL-only line", std::string("a\n\0\n", 4), OutcomeKind::Failure, "line 2 holds a NUL byte"},
  };
  for (const auto& c : cases) {
    Cli cli;
    cli.targets = {"kept"};
    cli.input_file = "list.txt";
    const CollectedTargets got = collect_targets(cli, pieces_of(c.text, 3), small);
    if (c.kind == OutcomeKind::Ok) {
      // The expected targets are fixed here and not taken from the row, so another accepted row
      // would have to yield these same two.
      EXPECT_EQ(got.targets, (Lines{"kept", "12345678", "1234567"})) << c.label;
      EXPECT_FALSE(got.input_error.has_value()) << c.label;
      continue;
    }
    EXPECT_EQ(got.targets, Lines{"kept"}) << c.label;
    ASSERT_TRUE(got.input_error.has_value()) << c.label;
    EXPECT_EQ(got.input_error->kind(), c.kind) << c.label;
    EXPECT_EQ(got.input_error->message(), "cannot read input file list.txt: " + c.cause) << c.label;
  }
}

// An endless source is refused at the line cap or the list cap, after
// reading no more than the cap allows.
TEST(TransferTargets, EndlessInputStopsAtTheDefaultCaps) {
  // Default limits, matching the numbers spelled out in the causes. Each row reaches one cap well
  // before the others: a million 11-byte lines are about 11 million bytes, and lines of 60001
  // bytes pass the list cap at the 1119th. The zeros are refused for length, not as NUL bytes,
  // because no line end arrives before the line cap.
  const InputListLimits limits;
  const struct {
    std::string label;
    std::string piece;  // repeated for ever
    std::string cause;
  } cases[] = {
      {"zeros", std::string(4096, '\0'), "line 1 is longer than 65536 bytes"},
      {"short lines", "http://h/x\n", "more than 1000000 lines"},
      {"long lines", std::string(60000, 'a') + "\n", "more than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    std::size_t served = 0;
    Cli cli;
    cli.input_file = "/dev/endless";
    const CollectedTargets got =
        collect_targets(cli, [&](const std::filesystem::path&, const InputPieces& take) -> Status {
          // Only a failing take leaves this loop, so a cap that stopped working would hang the
          // test instead of failing it.
          for (;;) {
            served += c.piece.size();
            if (Status s = take(c.piece); !s) return s;
          }
        });
    EXPECT_TRUE(got.targets.empty()) << c.label;
    ASSERT_TRUE(got.input_error.has_value()) << c.label;
    EXPECT_EQ(got.input_error->kind(), OutcomeKind::Usage) << c.label;
    EXPECT_EQ(got.input_error->message(), "cannot read input file /dev/endless: " + c.cause) << c.label;
    // A piece is counted before it is offered, so the one that crosses the cap is included; hence
    // the allowance of one piece above the list cap.
    EXPECT_LE(served, limits.list_bytes + c.piece.size()) << c.label;
  }
}

}  // namespace
}  // namespace korvel
