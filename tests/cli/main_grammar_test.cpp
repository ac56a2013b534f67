#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>

#include "cli/cli_grammar.h"
#include "cli/help_texts.h"
#include "cli_test_util.h"

namespace korvel {
namespace {

using testing::Args;
using testing::join_args;
using testing::parse_main_ok;

TEST(MainGrammar, EmptyArgumentsGiveTheRecordOfDefaults) {
  const Cli c = parse_main_ok({});
  EXPECT_TRUE(c.audio && c.lossless && c.thumbnail && c.caffeinate && c.net_watch);
  EXPECT_FALSE(c.video || c.no_lossless || c.mp3 || c.quiet || c.json || c.yes || c.push_adb ||
               c.no_xattr || c.all_flag || c.audio_only || c.embed_thumbnail || c.reload);
  EXPECT_EQ(c.connections, 16);
  EXPECT_EQ(c.anti_throttle_grace, 5);
  EXPECT_EQ(c.priority, 0);
  EXPECT_EQ(c.interval, 900);
  EXPECT_EQ(c.history_limit, 15);
  EXPECT_EQ(c.port, 8000);
  EXPECT_EQ(c.stall_timeout, 30.0);
  EXPECT_EQ(c.duration, 60.0);
  EXPECT_EQ(c.engine, EngineChoice::Inproc);
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.anti_throttle, "4MBps");
  EXPECT_TRUE(c.targets.empty() && c.mirrors.empty() && c.headers.empty());
  EXPECT_FALSE(c.output || c.audio_codec || c.quality || c.when_fast || c.from_history ||
               c.from_curl || c.history_type || c.proxy || c.watchdog || c.doh_endpoint);
  // The record's own defaults agree with the grammar's.
  EXPECT_EQ(c, Cli{});
}

struct CliCase {
  Args args;
  std::function<void(const Cli&)> check;
};

// Shown after the case's name in test lists: the words it parses.
void PrintTo(const CliCase& c, std::ostream* os) { *os << join_args(c.args); }

class MainGrammarCases : public ::testing::TestWithParam<CliCase> {};

TEST_P(MainGrammarCases, FillsTheRecord) {
  const Cli c = parse_main_ok(GetParam().args);
  GetParam().check(c);
}

std::string case_name(const ::testing::TestParamInfo<CliCase>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (char ch : join_args(info.param.args)) {
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
}

const std::vector<std::string> kAB{"a", "b"};

INSTANTIATE_TEST_SUITE_P(
    Table, MainGrammarCases,
    ::testing::Values(
        CliCase{{"-a", "-l"}, [](const Cli& c) { EXPECT_EQ(c, Cli{}); }},
        CliCase{{"--no-lossless"}, [](const Cli& c) { EXPECT_TRUE(c.no_lossless && c.lossless); }},
        CliCase{{"--no-thumbnail"}, [](const Cli& c) { EXPECT_FALSE(c.thumbnail); }},
        CliCase{{"--no-caffeinate", "--no-net-watch"},
                [](const Cli& c) { EXPECT_FALSE(c.caffeinate || c.net_watch); }},
        CliCase{{"--mirror", "a", "--mirror=b"}, [](const Cli& c) { EXPECT_EQ(c.mirrors, kAB); }},
        CliCase{{"a", "-q", "b"}, [](const Cli& c) {
                  EXPECT_EQ(c.targets, kAB);
                  EXPECT_TRUE(c.quiet);
                }},
        CliCase{{"--", "-q"}, [](const Cli& c) {
                  EXPECT_EQ(c.targets, std::vector<std::string>{"-q"});
                  EXPECT_FALSE(c.quiet);
                }},
        CliCase{{"-"}, [](const Cli& c) { EXPECT_EQ(c.targets, std::vector<std::string>{"-"}); }},
        CliCase{{"-qy"}, [](const Cli& c) { EXPECT_TRUE(c.quiet && c.yes); }},
        CliCase{{"-qo", "dir"}, [](const Cli& c) { EXPECT_TRUE(c.quiet && c.output == "dir"); }},
        CliCase{{"-qodir"}, [](const Cli& c) { EXPECT_TRUE(c.quiet && c.output == "dir"); }},
        CliCase{{"-o=dir"}, [](const Cli& c) { EXPECT_EQ(c.output, "dir"); }},
        CliCase{{"--output=dir"}, [](const Cli& c) { EXPECT_EQ(c.output, "dir"); }},
        CliCase{{"--output="}, [](const Cli& c) { EXPECT_EQ(c.output, ""); }},
        CliCase{{"--output-dir", "out"}, [](const Cli& c) { EXPECT_EQ(c.output, "out"); }},
        CliCase{{"--connections=-3"}, [](const Cli& c) { EXPECT_EQ(c.connections, -3); }},
        CliCase{{"-c-3"}, [](const Cli& c) { EXPECT_EQ(c.connections, -3); }},
        CliCase{{"--connections", "99"}, [](const Cli& c) { EXPECT_EQ(c.connections, 99); }},
        CliCase{{"-c", "+7"}, [](const Cli& c) { EXPECT_EQ(c.connections, 7); }},
        CliCase{{"--priority=-9223372036854775808"},
                [](const Cli& c) { EXPECT_EQ(c.priority, INT64_MIN); }},
        CliCase{{"--stall-timeout", "1e1"}, [](const Cli& c) { EXPECT_EQ(c.stall_timeout, 10.0); }},
        CliCase{{"--stall-timeout", "NaN"}, [](const Cli& c) { EXPECT_TRUE(std::isnan(c.stall_timeout)); }},
        CliCase{{"--stall-timeout", "0"}, [](const Cli& c) { EXPECT_EQ(c.stall_timeout, 0.0); }},
        CliCase{{"--duration", "1e400"}, [](const Cli& c) { EXPECT_TRUE(std::isinf(c.duration)); }},
        CliCase{{"--anti-throttle", "https://x/y"}, [](const Cli& c) {
                  EXPECT_EQ(c.anti_throttle, "https://x/y");
                  EXPECT_TRUE(c.targets.empty());
                }},
        CliCase{{"--anti-throttle"}, [](const Cli& c) { EXPECT_EQ(c.anti_throttle, "4MBps"); }},
        CliCase{{"--anti-throttle", "-q"}, [](const Cli& c) {
                  EXPECT_EQ(c.anti_throttle, "4MBps");
                  EXPECT_TRUE(c.quiet);
                }},
        CliCase{{"--anti-throttle", "8MBps"}, [](const Cli& c) { EXPECT_EQ(c.anti_throttle, "8MBps"); }},
        CliCase{{"--audio-codec", "mp3"}, [](const Cli& c) { EXPECT_EQ(c.audio_codec, AudioCodec::Mp3); }},
        CliCase{{"--mp3"}, [](const Cli& c) { EXPECT_TRUE(c.mp3 && !c.audio_codec); }},
        CliCase{{"-Q", "4k"}, [](const Cli& c) { EXPECT_EQ(c.quality, VideoQuality::K4); }},
        CliCase{{"-q", "4k"}, [](const Cli& c) {
                  EXPECT_TRUE(c.quiet && !c.quality);
                  EXPECT_EQ(c.targets, std::vector<std::string>{"4k"});
                }},
        CliCase{{"--engine", "aria2"}, [](const Cli& c) { EXPECT_EQ(c.engine, EngineChoice::Aria2); }},
        CliCase{{"--watchdog", "v1,v2,off"}, [](const Cli& c) { EXPECT_EQ(c.watchdog, "v1,v2,off"); }},
        CliCase{{"--when-fast"}, [](const Cli& c) { EXPECT_EQ(c.when_fast, "DEFAULT"); }},
        CliCase{{"--when-fast", "5MB/s"}, [](const Cli& c) { EXPECT_EQ(c.when_fast, "5MB/s"); }},
        CliCase{{"--when-fast", "url"}, [](const Cli& c) {
                  EXPECT_EQ(c.when_fast, "url");
                  EXPECT_TRUE(c.targets.empty());
                }},
        CliCase{{"--at", "25:99"}, [](const Cli& c) { EXPECT_EQ(c.start_at, "25:99"); }},
        CliCase{{"--duration", "1e2"}, [](const Cli& c) { EXPECT_EQ(c.duration, 100.0); }},
        CliCase{{"--via-proxy", "socks5h://h:1"}, [](const Cli& c) { EXPECT_EQ(c.proxy, "socks5h://h:1"); }},
        CliCase{{"--adb"}, [](const Cli& c) { EXPECT_TRUE(c.push_adb); }},
        CliCase{{"--type", "github"}, [](const Cli& c) { EXPECT_EQ(c.history_type, TargetType::Github); }},
        CliCase{{"--type=torrent"}, [](const Cli& c) { EXPECT_EQ(c.history_type, TargetType::Torrent); }},
        CliCase{{"--history-limit=-1"}, [](const Cli& c) { EXPECT_EQ(c.history_limit, -1); }},
        CliCase{{"--from-history", "12"}, [](const Cli& c) { EXPECT_EQ(c.from_history, 12); }},
        CliCase{{"--from-curl"}, [](const Cli& c) { EXPECT_EQ(c.from_curl, "-"); }},
        CliCase{{"--from-curl", "req.txt"}, [](const Cli& c) { EXPECT_EQ(c.from_curl, "req.txt"); }},
        CliCase{{"--from-curl", "-"}, [](const Cli& c) { EXPECT_EQ(c.from_curl, "-"); }},
        CliCase{{"--port", "70000", "--host", "0.0.0.0"}, [](const Cli& c) {
                  EXPECT_EQ(c.port, 70000);
                  EXPECT_EQ(c.host, "0.0.0.0");
                }},
        CliCase{{"--port=-1"}, [](const Cli& c) { EXPECT_EQ(c.port, -1); }},
        CliCase{{"--header", "A: b", "--header", "C: d"}, [](const Cli& c) {
                  EXPECT_EQ(c.headers, (std::vector<std::string>{"A: b", "C: d"}));
                }},
        CliCase{{"--doh-endpoint", "https://d/q", "--cookies", "k=v", "--audio-only",
                 "--embed-metadata", "--embed-thumbnail"},
                [](const Cli& c) {
                  EXPECT_EQ(c.doh_endpoint, "https://d/q");
                  EXPECT_EQ(c.cookies, "k=v");
                  EXPECT_TRUE(c.audio_only && c.embed_metadata && c.embed_thumbnail);
                }},
        CliCase{{"--no-xattr"}, [](const Cli& c) {
                  Cli expected;
                  expected.no_xattr = true;
                  EXPECT_EQ(c, expected);
                }}),
    case_name);

TEST(MainGrammar, DeclaresEveryFieldOnceInOrder) {
  const auto specs = cli_arg_specs();
  ASSERT_EQ(specs.size(), 79u);
  EXPECT_EQ(specs.front().id, "targets");
  EXPECT_EQ(specs.back().id, "embed_thumbnail");
  int shorts = 0;
  for (const auto& s : specs) shorts += s.short_name != 0;
  EXPECT_EQ(shorts, 11);
  const CommandDef cmd = cli_command();
  ASSERT_EQ(cmd.args.size(), 80u);
  EXPECT_EQ(cmd.args.back().spec.id, "version");
  EXPECT_EQ(cmd.display_name, "fanfetch (korvel)");
  EXPECT_EQ(cmd.version, "v1.1.0");
  EXPECT_FALSE(cmd.builtin_version_flag);
}

TEST(MainGrammar, FormatsTypedDefaultsAsTexts) {
  EXPECT_EQ(default_text(TypedDefault::float64(30.0)), "30");
  EXPECT_EQ(default_text(TypedDefault::float64(2.5)), "2.5");
  EXPECT_EQ(default_text(TypedDefault::int64(-4)), "-4");
  EXPECT_EQ(default_text(TypedDefault::yes()), "true");
  EXPECT_EQ(default_text(TypedDefault::none()), std::nullopt);
  const CommandDef cmd = cli_command();
  for (const auto& a : cmd.args) {
    if (a.spec.id == "stall_timeout") {
      EXPECT_EQ(a.default_text, "30");
    }
    if (a.spec.id == "connections") {
      EXPECT_EQ(a.default_text, "16");
    }
    if (a.spec.id == "thumbnail") {
      EXPECT_EQ(a.default_text, "true");
    }
  }
}

TEST(MainGrammar, RequestsHelpAndVersion) {
  auto kind = [](const Args& args) -> std::size_t {
    auto r = parse_cli(args);
    return r.ok() ? r.value().value.index() : 99;
  };
  constexpr std::size_t kHelp = 2, kVersion = 4;
  EXPECT_EQ(kind({"-h"}), kHelp);
  EXPECT_EQ(kind({"--help"}), kHelp);
  EXPECT_EQ(kind({"-qh"}), kHelp);
  EXPECT_EQ(kind({"--json", "--help"}), kHelp);
  EXPECT_EQ(kind({"--help", "--bogus"}), kHelp);
  EXPECT_EQ(kind({"--bogus", "--help"}), 99u);
  EXPECT_EQ(kind({"--version"}), kVersion);
  EXPECT_EQ(kind({"-V"}), 99u);
  EXPECT_EQ(kind({"--vers"}), 99u);
  EXPECT_EQ(kind({"--version=1"}), 99u);
}

TEST(MainGrammar, ParsersVersionDisplayIsTheStoredLine) {
  auto r = parse_args(cli_command(), {"fanfetch", "--version"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, GrammarErrorKind::DisplayVersion);
  EXPECT_EQ(r.error().display(), version_line);
}

TEST(MainGrammar, DebugTextNamesEveryField) {
  Cli c;
  c.targets = {"a\"b"};
  c.from_history = 3;
  const std::string text = debug_text(c);
  EXPECT_TRUE(text.starts_with("Cli { targets: [\"a\\\"b\"], audio: true,")) << text;
  EXPECT_NE(text.find("from_history: Some(3)"), std::string::npos);
  EXPECT_NE(text.find("stall_timeout: 30.0"), std::string::npos);
  EXPECT_TRUE(text.ends_with("embed_thumbnail: false }")) << text;
}

}  // namespace
}  // namespace korvel
