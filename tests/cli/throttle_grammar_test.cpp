#include <gtest/gtest.h>

#include <cmath>

#include "cli/help_texts.h"
#include "cli/throttle_grammar.h"
#include "cli_test_util.h"

namespace korvel {
namespace {

using testing::Args;
using testing::parse_error;

ThrottleCli parse_throttle_ok(const Args& args) {
  auto r = parse_cli(args);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  auto* t = std::get_if<ParseOutcome::Throttle>(&r.value().value);
  if (!t) {
    ADD_FAILURE() << "not Throttle: " << debug_text(r.value());
    return {};
  }
  return t->cli;
}

bool is_throttle_help(const Args& args) {
  auto r = parse_cli(args);
  return r.ok() && std::holds_alternative<ParseOutcome::ThrottleHelp>(r.value().value);
}

constexpr std::string_view kTail =
    "\n\nUsage: krv throttle [OPTIONS] [SUBCOMMAND] [extra_args]...\n\n"
    "For more information, try '--help'.\n";

std::string parser_text(std::string_view first_line) { return "error: " + std::string(first_line) + std::string(kTail); }

TEST(ThrottleGrammar, SelectedOnlyByAnExactFirstWordInAnyCase) {
  EXPECT_TRUE(selects_throttle_grammar({"throttle"}));
  EXPECT_TRUE(selects_throttle_grammar({"THROTTLE", "x"}));
  EXPECT_TRUE(selects_throttle_grammar({"ThRoTtLe"}));
  EXPECT_FALSE(selects_throttle_grammar({"throttles"}));
  EXPECT_FALSE(selects_throttle_grammar({"--json", "throttle"}));
  EXPECT_FALSE(selects_throttle_grammar({}));
  // Later "throttle" words go through the main grammar.
  const Cli c = testing::parse_main_ok({"--json", "throttle", "full"});
  EXPECT_EQ(c.targets, (std::vector<std::string>{"throttle", "full"}));
}

TEST(ThrottleGrammar, AloneGivesEveryDefault) {
  const ThrottleCli t = parse_throttle_ok({"throttle"});
  EXPECT_EQ(t.subcommand, ThrottleMode::Quick);
  EXPECT_TRUE(t.extra_args.empty() && t.domestic_urls.empty());
  EXPECT_FALSE(t.targets_file || t.plan_mbps || t.isp || t.via_proxy || t.interface ||
               t.data_budget || t.output_dir || t.run_id || t.server_duration);
  EXPECT_TRUE(t.html);
  EXPECT_EQ(t.seed, 42);
  EXPECT_EQ(t.server_host, "127.0.0.1");
  EXPECT_EQ(t.server_port, 8765);
  EXPECT_EQ(t.server_udp_port, 8766);
  EXPECT_FALSE(t.ipv4 || t.ipv6 || t.force || t.allow_32 || t.json || t.yes || t.non_interactive);
  EXPECT_EQ(t, ThrottleCli{});
  EXPECT_EQ(parse_throttle_ok({"THROTTLE", "--html"}), ThrottleCli{});
}

TEST(ThrottleGrammar, FillsTheRecord) {
  ThrottleCli t = parse_throttle_ok({"throttle", "report", "r1", "--json", "r2", "--ipv4", "--ipv6",
                                     "--domestic", "a", "--domestic=b", "-o", "out", "-y",
                                     "--port", "70000", "--udp-port=-1", "--plan-mbps", "50",
                                     "--data-budget", "3GB", "--duration", "nan"});
  EXPECT_EQ(t.subcommand, ThrottleMode::Report);
  EXPECT_EQ(t.extra_args, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(t.json && t.ipv4 && t.ipv6 && t.yes);
  EXPECT_EQ(t.domestic_urls, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.output_dir, "out");
  EXPECT_EQ(t.server_port, 70000);
  EXPECT_EQ(t.server_udp_port, -1);
  EXPECT_EQ(t.plan_mbps, 50.0);
  EXPECT_EQ(t.data_budget, "3GB");
  ASSERT_TRUE(t.server_duration);
  EXPECT_TRUE(std::isnan(*t.server_duration));
  EXPECT_EQ(parse_throttle_ok({"throttle", "--output=d"}).output_dir, "d");
  EXPECT_EQ(parse_throttle_ok({"throttle", "launchd-plist"}).subcommand, ThrottleMode::LaunchdPlist);
}

TEST(ThrottleGrammar, HelpScanSeesEveryLaterArgument) {
  EXPECT_TRUE(is_throttle_help({"throttle", "-h"}));
  EXPECT_TRUE(is_throttle_help({"Throttle", "--", "-h"}));
  EXPECT_TRUE(is_throttle_help({"throttle", "--isp", "--help"}));
  EXPECT_TRUE(is_throttle_help({"throttle", "--bogus", "--seed", "x", "-h"}));
  EXPECT_FALSE(is_throttle_help({"-h", "throttle"}));
}

TEST(ThrottleGrammar, HelpInsideAClusterIsTheParsersHelpDisplay) {
  const std::string text = parse_error({"throttle", "-yh"});
  std::string_view help = throttle_help_text;
  while (help.ends_with("\r\n") || help.ends_with(" ")) help.remove_suffix(help.ends_with(" ") ? 1 : 2);
  EXPECT_EQ(text, std::string(help) + "\n");
}

struct ThrottleErrorCase {
  std::string name;  // the case's name in the test list
  Args args;
  std::string first_line;
};

// Shown after the case's name in test lists: the words it parses.
void PrintTo(const ThrottleErrorCase& c, std::ostream* os) { *os << testing::join_args(c.args); }

class ThrottleErrors : public ::testing::TestWithParam<ThrottleErrorCase> {};

TEST_P(ThrottleErrors, UseTheParsersOwnText) {
  EXPECT_EQ(parse_error(GetParam().args), parser_text(GetParam().first_line));
}

const std::string kModes =
    "\n  [possible values: quick, full, sample, coverage, launchd-plist, report, server, targets]";

INSTANTIATE_TEST_SUITE_P(
    Table, ThrottleErrors,
    ::testing::Values(
        ThrottleErrorCase{"version_unknown", {"throttle", "--version"},
                          "unexpected argument '--version' found"},
        ThrottleErrorCase{"plan_prefix_unknown", {"throttle", "--plan"},
                          "unexpected argument '--plan' found"},
        ThrottleErrorCase{"quiet_unknown", {"throttle", "-q"}, "unexpected argument '-q' found"},
        ThrottleErrorCase{"subcommand_invalid", {"throttle", "r1"},
                          "invalid value 'r1' for '[SUBCOMMAND]'" + kModes},
        ThrottleErrorCase{"subcommand_case_sensitive", {"throttle", "Quick"},
                          "invalid value 'Quick' for '[SUBCOMMAND]'" + kModes},
        ThrottleErrorCase{"seed_repeated", {"throttle", "--seed", "1", "--seed", "2"},
                          "the argument '--seed <SEED>' cannot be used multiple times"},
        ThrottleErrorCase{"json_repeated", {"throttle", "--json", "--json"},
                          "the argument '--json' cannot be used multiple times"},
        ThrottleErrorCase{"json_flag_given_value", {"throttle", "--json=yes"},
                          "unexpected value 'yes' for '--json' found; no more were expected"},
        ThrottleErrorCase{"short_flag_given_value", {"throttle", "-y=yes"},
                          "unexpected value 'yes' for '--yes' found; no more were expected"},
        ThrottleErrorCase{"dash_word_not_port_value", {"throttle", "--port", "-1"},
                          "unexpected argument '-1' found"},
        ThrottleErrorCase{"port_missing_value", {"throttle", "--port"},
                          "a value is required for '--port <SERVER_PORT>' but none was supplied"},
        ThrottleErrorCase{"option_word_not_isp_value", {"throttle", "--isp", "--json"},
                          "a value is required for '--isp <ISP>' but none was supplied"},
        ThrottleErrorCase{"seed_invalid_digit", {"throttle", "--seed", "1.5"},
                          "invalid value '1.5' for '--seed <SEED>': invalid digit found in string"},
        ThrottleErrorCase{"seed_too_large", {"throttle", "--seed=99999999999999999999"},
                          "invalid value '99999999999999999999' for '--seed <SEED>': number too "
                          "large to fit in target type"},
        ThrottleErrorCase{"seed_too_small", {"throttle", "--seed=-99999999999999999999"},
                          "invalid value '-99999999999999999999' for '--seed <SEED>': number too "
                          "small to fit in target type"},
        ThrottleErrorCase{"seed_empty", {"throttle", "--seed="},
                          "invalid value '' for '--seed <SEED>': cannot parse integer from empty "
                          "string"},
        ThrottleErrorCase{"plan_mbps_invalid_float", {"throttle", "--plan-mbps", "fast"},
                          "invalid value 'fast' for '--plan-mbps <PLAN_MBPS>': invalid float literal"},
        ThrottleErrorCase{"plan_mbps_empty", {"throttle", "--plan-mbps="},
                          "invalid value '' for '--plan-mbps <PLAN_MBPS>': cannot parse float from "
                          "empty string"}),
    [](const auto& info) { return info.param.name; });

TEST(ThrottleGrammar, WordsRoadReturnsTheParsersErrors) {
  auto ok = parse_throttle_words({"full", "--isp", "X"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().subcommand, ThrottleMode::Full);
  EXPECT_EQ(ok.value().isp, "X");

  auto help = parse_throttle_words({"-h"});
  ASSERT_FALSE(help.ok());
  EXPECT_EQ(help.error().kind, GrammarErrorKind::DisplayHelp);
  EXPECT_TRUE(help.error().display().starts_with("usage: krv throttle [-h]"));
  EXPECT_TRUE(help.error().display().ends_with("Run without interactive prompts.\n"));
}

TEST(ThrottleGrammar, MissingFieldIsReportedByName) {
  CommandDef cmd = throttle_command();
  Matches empty(cmd);
  auto r = throttle_cli_from_matches(cmd, empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, GrammarErrorKind::MissingRequiredArgument);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: subcommand");
}

TEST(ThrottleGrammar, DebugFormUsesModeNames) {
  ThrottleCli t;
  t.subcommand = ThrottleMode::LaunchdPlist;
  t.plan_mbps = 50.0;
  const std::string text = debug_text(t);
  EXPECT_TRUE(text.starts_with("ThrottleCli { subcommand: LaunchdPlist, extra_args: [],")) << text;
  EXPECT_NE(text.find("plan_mbps: Some(50.0)"), std::string::npos) << text;
  EXPECT_NE(text.find("server_host: \"127.0.0.1\""), std::string::npos) << text;
  EXPECT_EQ(debug_name(ThrottleMode::Quick), "Quick");
  EXPECT_EQ(to_text(ThrottleMode::LaunchdPlist), "launchd-plist");
}

}  // namespace
}  // namespace korvel
