/*
 * Checks the text shown for command lines that cannot be parsed: the usage block of the main help
 * followed by a single error line. Most cases send words through parse_error, which also requires
 * a usage outcome with exit status 2, then cut off the block and compare the rest. A table covers
 * which error is reported when several apply and how option names and values are written. The
 * remaining tests call the building blocks directly, namely display names, spellings, quoting and
 * the renderer, including errors built by hand that a parse would not give.
 */
#include <gtest/gtest.h>

#include "cli/argparse_errors.h"
#include "cli/cli_grammar.h"
#include "cli/help_texts.h"
#include "cli_test_util.h"

namespace korvel {
namespace {

using testing::Args;
using testing::join_args;
using testing::parse_error;

// Takes the block from the help text itself, from its start through the line ending in "[targets
// ...]", CR LF included, so a changed usage text needs no second edit here. The marker must occur
// in the help. The result is a view into main_help_text, not a copy.
std::string_view expected_usage_block() {
  const std::string_view help = main_help_text;
  const auto end = help.find("[targets ...]\r\n") + std::string_view("[targets ...]\r\n").size();
  return help.substr(0, end);
}

TEST(ArgparseErrors, TextIsTheUsageBlockThenOneErrorLine) {
  const std::string text = parse_error({"--bogus"});
  const std::string_view block = expected_usage_block();
  // This has to stop the test on failure: parse_error returns an empty string when the words parse
  // after all, and substr would throw for a position past the end.
  ASSERT_TRUE(text.starts_with(block));
  // The block keeps its CR LF line ends, but the error line closes with a bare LF.
  EXPECT_EQ(text.substr(block.size()), "fanfetch: error: unrecognized arguments: --bogus\n");
  // The block is lines 1 to 28 of the main help.
  std::size_t lines = 0;
  // Moving on by two steps over the CR LF just found; each one found is one line of the block.
  for (std::size_t p = block.find("\r\n"); p != std::string_view::npos; p = block.find("\r\n", p + 2)) ++lines;
  EXPECT_EQ(lines, 28u);
}

// One row of the table: the words to parse and the error line they must give.
struct ErrorCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  std::string name;  // the case's name in the test list
  Args args;
  std::string line;  // the text after the usage block, without its "\n"
};

// Shown after the case's name in test lists: the words it parses.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << join_args(c.args); }

// Carries no state of its own; it only gives TEST_P the row type that GetParam returns.
class ErrorLines : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorLines, RenderTheArgparseLine) {
  const std::string text = parse_error(GetParam().args);
  const std::string_view block = expected_usage_block();
  ASSERT_TRUE(text.starts_with(block)) << text;
  // The row leaves out the final LF, which is added here, so extra text or a second line after the
  // error would fail the comparison.
  EXPECT_EQ(text.substr(block.size()), GetParam().line + "\n") << join_args(GetParam().args);
}

// As a std::string it lets the rows append the listed words with +, which two string literals
// would not allow.
const std::string kUnrec = "fanfetch: error: unrecognized arguments: ";

// Several rows fix which error wins. In {"-c", "abc", "--bogus"} the bad number comes first and is
// reported, yet in {"-o", "--bogus"} the unknown word beats the missing value. In {"-c", "4",
// "-c", "abc"} the repeat is reported and abc is never converted. Once an unknown option is found,
// the listing goes by whole words: "-c" followed by "16" is left out, while the attached "-c16" is
// listed although the parser would accept it. The interval 9223372036854775808 is one above the
// largest signed 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorLines,
    ::testing::Values(
        // Unrecognized arguments, listed by the independent scan.
        ErrorCase{"bogus_and_other_around_a_target", {"--bogus", "x", "--other"},
                  kUnrec + "--bogus --other"},
        ErrorCase{"bogus_then_separate_short_value", {"--bogus", "-c", "16"}, kUnrec + "--bogus"},
        ErrorCase{"bogus_then_attached_short_value", {"--bogus", "-c16"}, kUnrec + "--bogus -c16"},
        ErrorCase{"bogus_then_long_equals_value", {"--bogus", "--connections=8"},
                  kUnrec + "--bogus"},
        ErrorCase{"bogus_then_help_flag", {"--bogus", "-h"}, kUnrec + "--bogus -h"},
        ErrorCase{"long_prefix_not_matched", {"--outp", "x"}, kUnrec + "--outp"},
        ErrorCase{"no_audio_unknown", {"--no-audio"}, kUnrec + "--no-audio"},
        ErrorCase{"thumbnail_unknown", {"--thumbnail"}, kUnrec + "--thumbnail"},
        ErrorCase{"push_prefix_unknown", {"--push"}, kUnrec + "--push"},
        ErrorCase{"short_version_unknown", {"-V"}, kUnrec + "-V"},
        ErrorCase{"version_prefix_unknown", {"--vers"}, kUnrec + "--vers"},
        ErrorCase{"cluster_with_unknown_short", {"-qZ"}, kUnrec + "-qZ"},
        // A short flag given a value with "=" is refused as a value, not as an
        // unknown "-=" (see ScanFindingNothingShowsTheParsersArgument).
        ErrorCase{"short_flag_equals_value", {"-q=1"},
                  "fanfetch: error: argument -q/--quiet: invalid value"},
        // Invalid choices and missing values.
        ErrorCase{"audio_codec_invalid_choice", {"--audio-codec", "xyz"},
                  "fanfetch: error: argument --audio-codec: invalid choice: 'xyz' (choose from "
                  "lossless, native, mp3, flac, opus, wav, aac)"},
        ErrorCase{"audio_codec_choice_case_sensitive", {"--audio-codec", "MP3"},
                  "fanfetch: error: argument --audio-codec: invalid choice: 'MP3' (choose from "
                  "lossless, native, mp3, flac, opus, wav, aac)"},
        ErrorCase{"engine_choice_case_sensitive", {"--engine", "ARIA2"},
                  "fanfetch: error: argument --engine: invalid choice: 'ARIA2' (choose from aria2, "
                  "inproc)"},
        ErrorCase{"quality_invalid_choice", {"-Q", "4K"},
                  "fanfetch: error: argument -Q/--quality: invalid choice: '4K' (choose from best, "
                  "4k, 1440p, 1080p, 720p, 480p)"},
        ErrorCase{"type_invalid_choice", {"--type", "GitHub"},
                  "fanfetch: error: argument --type: invalid choice: 'GitHub' (choose from direct, "
                  "stream, search, github, huggingface, ipsw, pypi, brew, torrent)"},
        ErrorCase{"output_missing_value", {"-o"},
                  "fanfetch: error: argument -o/--output: expected one argument"},
        ErrorCase{"output_alias_missing_value", {"--output-dir"},
                  "fanfetch: error: argument -o/--output: expected one argument"},
        ErrorCase{"proxy_alias_missing_value", {"--via-proxy"},
                  "fanfetch: error: argument --proxy: expected one argument"},
        // A separate word beginning with "-" is read as an option, never as a value.
        ErrorCase{"dash_word_not_priority_value", {"--priority", "-5"}, kUnrec + "-5"},
        ErrorCase{"dash_word_not_connections_value", {"--connections", "-3"}, kUnrec + "-3"},
        ErrorCase{"option_word_not_output_value", {"-o", "--json"},
                  "fanfetch: error: argument -o/--output: expected one argument"},
        ErrorCase{"separator_not_output_value", {"-o", "--", "x"},
                  "fanfetch: error: argument -o/--output: expected one argument"},
        ErrorCase{"type_missing_value", {"--type"},
                  "fanfetch: error: argument --type: expected one argument"},
        ErrorCase{"repeated_connections_missing_value", {"-c", "4", "-c"},
                  "fanfetch: error: argument -c/--connections: expected one argument"},
        // An unknown option met while a value is pending is reported first.
        ErrorCase{"unknown_before_missing_value", {"-o", "--bogus"}, kUnrec + "--bogus"},
        // Numbers that do not convert.
        ErrorCase{"invalid_int_before_unknown", {"-c", "abc", "--bogus"},
                  "fanfetch: error: argument -c/--connections: invalid int value: 'abc'"},
        ErrorCase{"connections_invalid_int_word", {"-c", "abc"},
                  "fanfetch: error: argument -c/--connections: invalid int value: 'abc'"},
        ErrorCase{"connections_invalid_int_fraction", {"-c", "1.5"},
                  "fanfetch: error: argument -c/--connections: invalid int value: '1.5'"},
        ErrorCase{"connections_invalid_int_empty", {"-c="},
                  "fanfetch: error: argument -c/--connections: invalid int value: ''"},
        ErrorCase{"priority_invalid_int", {"--priority", "1.5"},
                  "fanfetch: error: argument --priority: invalid int value: '1.5'"},
        ErrorCase{"interval_int_overflow", {"--interval", "9223372036854775808"},
                  "fanfetch: error: argument --interval: invalid int value: "
                  "'9223372036854775808'"},
        ErrorCase{"history_limit_invalid_int", {"--history-limit", "ten"},
                  "fanfetch: error: argument --history-limit: invalid int value: 'ten'"},
        ErrorCase{"port_leading_blank_invalid", {"--port", " 80"},
                  "fanfetch: error: argument --port: invalid int value: ' 80'"},
        ErrorCase{"duration_invalid_float", {"--duration", "abc"},
                  "fanfetch: error: argument --duration: invalid float value: 'abc'"},
        ErrorCase{"stall_timeout_underscore_invalid", {"--stall-timeout", "1_000"},
                  "fanfetch: error: argument --stall-timeout: invalid float value: '1_000'"},
        ErrorCase{"stall_timeout_hex_invalid", {"--stall-timeout", "0x10"},
                  "fanfetch: error: argument --stall-timeout: invalid float value: '0x10'"},
        // Repeats and flags given a value fall under "any other kind".
        ErrorCase{"json_repeated", {"--json", "--json"},
                  "fanfetch: error: argument --json: invalid value"},
        ErrorCase{"quiet_repeated", {"-q", "-q"},
                  "fanfetch: error: argument -q/--quiet: invalid value"},
        ErrorCase{"connections_repeated", {"-c", "4", "-c", "8"},
                  "fanfetch: error: argument -c/--connections: invalid value"},
        ErrorCase{"connections_repeated_before_conversion", {"-c", "4", "-c", "abc"},
                  "fanfetch: error: argument -c/--connections: invalid value"},
        ErrorCase{"output_repeated_through_alias", {"--output", "a", "--output-dir", "b"},
                  "fanfetch: error: argument -o/--output: invalid value"},
        ErrorCase{"push_adb_repeated_through_alias", {"--adb", "--push-adb"},
                  "fanfetch: error: argument --push-adb: invalid value"},
        ErrorCase{"anti_throttle_repeated", {"--anti-throttle", "--anti-throttle"},
                  "fanfetch: error: argument --anti-throttle [<ANTI_THROTTLE>]: invalid value"},
        ErrorCase{"json_flag_given_value", {"--json=1"},
                  "fanfetch: error: argument --json: invalid value"},
        ErrorCase{"version_flag_given_value", {"--version=1"},
                  "fanfetch: error: argument --version: invalid value"},
        ErrorCase{"help_flag_given_value", {"--help=1"},
                  "fanfetch: error: argument --help: invalid value"},
        // A short flag given a value with "=" reads as its long form does.
        ErrorCase{"extract_short_flag_given_value", {"-x=1"},
                  "fanfetch: error: argument -x/--extract: invalid value"},
        ErrorCase{"extract_long_flag_given_value", {"--extract=1"},
                  "fanfetch: error: argument -x/--extract: invalid value"},
        ErrorCase{"flag_in_cluster_given_value", {"-qy=yes"},
                  "fanfetch: error: argument -y/--yes: invalid value"},
        ErrorCase{"short_flag_given_empty_value", {"-a="},
                  "fanfetch: error: argument -a/--audio: invalid value"},
        ErrorCase{"short_help_given_value", {"-h=1"},
                  "fanfetch: error: argument --help: invalid value"}),
    [](const auto& info) { return info.param.name; });

// A plain long name gains its short form in front where it has one, and a required value such as "
// <OUTPUT>" is cut off. An optional value in square brackets stays, so "--when-fast [<WHEN_FAST>]"
// comes back unchanged; the repeated --anti-throttle row in the table shows the same effect in a
// full message. An empty name stays empty.
TEST(ArgparseErrors, OptionDisplayNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--audio", "-a/--audio"},
      {"--video", "-v/--video"},
      {"--lossless", "-l/--lossless"},
      {"--connections <CONNECTIONS>", "-c/--connections"},
      {"--output <OUTPUT>", "-o/--output"},
      {"--input-file <INPUT_FILE>", "-i/--input-file"},
      {"--extract", "-x/--extract"},
      {"--format <FORMAT>", "-f/--format"},
      {"--quiet", "-q/--quiet"},
      {"--yes", "-y/--yes"},
      {"--quality <QUALITY>", "-Q/--quality"},
      {"--json", "--json"},
      {"--proxy <URL>", "--proxy"},
      {"--when-fast [<WHEN_FAST>]", "--when-fast [<WHEN_FAST>]"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(option_display_name(in), out) << in;
}

TEST(ArgparseErrors, OptionSpellingsCoverAliasesAndVersion) {
  const auto spellings = collect_option_spellings(cli_command());
  // The list has one entry for each argument in definition order, so adding, removing or moving an
  // option shifts the count and the indexes below. The positional entry has no spellings but still
  // takes slot 0. Within an entry the long name comes first, then the short one, then aliases, as
  // in --output, -o, --output-dir.
  ASSERT_EQ(spellings.size(), 80u);
  EXPECT_TRUE(spellings[0].empty());  // the positional targets
  EXPECT_EQ(spellings[1], (std::vector<std::string>{"--audio", "-a"}));
  EXPECT_EQ(spellings[16], (std::vector<std::string>{"--output", "-o", "--output-dir"}));
  EXPECT_EQ(spellings[47], (std::vector<std::string>{"--proxy", "--via-proxy"}));
  EXPECT_EQ(spellings[48], (std::vector<std::string>{"--push-adb", "--adb"}));
  EXPECT_EQ(spellings[79], (std::vector<std::string>{"--version"}));
  // With no known spellings, whatever looks like an option is unrecognized. The empty word, the
  // separator "--" and the plain word y are passed over, while a lone "-" is listed.
  EXPECT_EQ(unrecognized_args({"-x", "", "--", "-", "y"}, {}), (std::vector<std::string>{"-x", "-"}));
}

// Single quotes are the default. Double quotes are used when the text holds a single quote but no
// double one, so it's becomes "it's" without escapes. When both kinds occur, the single quotes
// stay outside and the inner one gets a backslash. Tab, LF, CR and backslash are escaped; the byte
// 0x01 and the UTF-8 bytes of an accented letter pass through unchanged.
TEST(ArgparseErrors, PythonRepr) {
  EXPECT_EQ(python_repr("abc"), "'abc'");
  EXPECT_EQ(python_repr("it's"), "\"it's\"");
  EXPECT_EQ(python_repr("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(python_repr("say \"hi\""), "'say \"hi\"'");
  EXPECT_EQ(python_repr("\t"), "'\\t'");
  EXPECT_EQ(python_repr("a\nb\rc\\d"), "'a\\nb\\rc\\\\d'");
  EXPECT_EQ(python_repr(""), "''");
  EXPECT_EQ(python_repr("\x01\xc3\xa9"), "'\x01\xc3\xa9'");
}

// The source string is emptied before the outcome is read, so a message that merely pointed at it
// would fail here. The leading blanks and the final LF must also survive, because the usage text
// is laid out in advance.
TEST(ArgparseErrors, UsageErrorOwnsItsText) {
  std::string text = "  Usage: x\n";
  const Outcome o = usage_error(text);
  text.clear();
  EXPECT_EQ(o.kind(), OutcomeKind::Usage);
  EXPECT_EQ(o.message(), "  Usage: x\n");
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// When the scan finds no unrecognized word, the parser's own offending text stands in.
TEST(ArgparseErrors, ScanFindingNothingShowsTheParsersArgument) {
  // The error is filled in by hand, since parsing "-q=1" gives an invalid value instead, as the
  // table shows. The words and the error disagree on purpose: -q is a known flag, so the scan
  // lists nothing and "-=" from invalid_arg is printed.
  GrammarError err;
  err.kind = GrammarErrorKind::UnknownArgument;
  err.invalid_arg = "-=";
  EXPECT_EQ(render_argparse_error(err, {"-q=1"}),
            std::string(expected_usage_block()) + kUnrec + "-=\n");
}

TEST(ArgparseErrors, ErrorWithoutArgumentIsInvalidArguments) {
  const CommandDef cmd = cli_command();
  // No words were parsed into these matches, so even the flag audio has no value and building the
  // Cli fails on it.
  Matches empty(cmd);
  auto r = cli_from_matches(cmd, empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the following required argument was not provided: audio");
  // The error's own message names audio, but the rendered line does not repeat it. With no
  // argument attached to the error, the general wording is used.
  EXPECT_EQ(render_argparse_error(r.error(), {}),
            std::string(expected_usage_block()) + "fanfetch: error: invalid arguments\n");
}

}  // namespace
}  // namespace korvel
