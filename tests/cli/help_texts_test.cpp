/*
 * Checks the built-in help texts line by line, as output whose layout must not drift. The opening
 * lines of the main and throttle help are compared with fixed tables, after expect_clean_crlf has
 * checked the raw line ends and crlf_lines has split the text. For the options part,
 * options_section walks the same lines, checks their columns and returns the option names, which
 * the tests then count and sample. The version line is checked apart, as it follows a different
 * line-end rule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cli/help_texts.h"

namespace korvel {
namespace {

// Lines are stored without their CR LF. The first 28 are the usage block that error messages
// repeat; the rest run to the end of the positional section. The size must match the rows: one row
// too many does not compile, and a missing one leaves an empty view at the end that is compared
// like the others. The break inside the word config is part of the expected text.
constexpr std::array<std::string_view, 34> kMainHead{{
    "usage: fanfetch [-h] [-a] [-v] [-l] [--no-lossless] [--mp3]",
    "                   [--audio-codec {lossless,native,mp3,flac,opus,wav,aac}]",
    "                   [-Q {best,4k,1440p,1080p,720p,480p}] [--playlist] [--subs]",
    "                   [--no-thumbnail]",
    "                   [--cookies-from-browser COOKIES_FROM_BROWSER]",
    "                   [--sponsorblock] [--ejs-remote] [-c CONNECTIONS]",
    "                   [--engine {aria2,inproc}] [-o OUTPUT] [-i INPUT_FILE] [-x]",
    "                   [--checksum CHECKSUM] [--verify] [-f FORMAT] [-q] [--json]",
    "                   [--non-interactive] [-y] [--verbose] [--debug]",
    "                   [--limit-rate LIMIT_RATE] [--anti-throttle [ANTI_THROTTLE]]",
    "                   [--no-anti-throttle]",
    "                   [--anti-throttle-grace ANTI_THROTTLE_GRACE]",
    "                   [--watchdog WATCHDOG] [--no-caffeinate] [--no-net-watch]",
    "                   [--stall-timeout STALL_TIMEOUT] [--require-ac]",
    "                   [--no-require-ac] [--pause-on-low-power] [--mirror MIRRORS]",
    "                   [--when-fast [WHEN_FAST]] [--at START_AT]",
    "                   [--priority PRIORITY] [--all] [--interval INTERVAL]",
    "                   [--duration DURATION] [--http3-probe] [--proxy URL]",
    "                   [--push] [--asset ASSET] [--all-assets] [--select]",
    "                   [--source] [--branch BRANCH] [--history]",
    "                   [--history-limit HISTORY_LIMIT] [--search SEARCH]",
    "                   [--type {direct,stream,search,github,huggingface,ipsw,pypi,brew,torrent}]",
    "                   [--success] [--failed] [--clear-history]",
    "                   [--from-history ID] [--clean] [--diagnose] [--doctor]",
    "                   [--sign] [--no-xattr] [--notify] [--from-curl [FROM_CURL]]",
    "                   [--clipboard] [--version] [--host HOST] [--port PORT]",
    "                   [--reload]",
    "                   [targets ...]",
    "",
    "High-Performance Parallel Multichannel Downloader Suite [korvel / fanfetch].",
    "",
    "positional arguments:",
    "  targets               Subcommand (install/info/hash/extract/history/clean/co",
    "                        nfig/diagnose/netprobe/bench) or download targets.",
}};

// Ends at the line with the list of choices; what follows it is checked through options_section
// and the last line.
constexpr std::array<std::string_view, 16> kThrottleHead{{
    "usage: krv throttle [-h] [--targets TARGETS_FILE] [--domestic DOMESTIC_URLS]",
    "                    [--plan-mbps PLAN_MBPS] [--isp ISP]",
    "                    [--via-proxy VIA_PROXY] [--interface INTERFACE]",
    "                    [--ipv4 | --ipv6] [--data-budget DATA_BUDGET]",
    "                    [-o OUTPUT_DIR] [--html] [--run-id RUN_ID] [--force]",
    "                    [--allow-32] [--seed SEED] [--host SERVER_HOST]",
    "                    [--port SERVER_PORT] [--udp-port SERVER_UDP_PORT]",
    "                    [--duration SERVER_DURATION] [--json] [-y]",
    "                    [--non-interactive]",
    "                    [{quick,full,sample,coverage,launchd-plist,report,server,targets}]",
    "                    [extra_args ...]",
    "",
    "ISP Throttling & Traffic Differentiation Diagnostic Suite.",
    "",
    "positional arguments:",
    "  {quick,full,sample,coverage,launchd-plist,report,server,targets}",
}};

// Returns views into the given text, which must outlive them. Each CR LF closes one line, so
// "a\r\n\r\n" gives "a" and an empty line, and nothing is added after the last one. A tail without
// CR LF is reported as a failure and left out of the result.
std::vector<std::string_view> crlf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "text does not end with CR LF: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Looks at both directions, an LF without a CR before it and a CR without an LF after it, so
// neither half of a pair can stand alone.
void expect_clean_crlf(std::string_view text) {
  // Keeps size() - 2 from wrapping around on a very short text. Being a fatal check inside a
  // helper, it leaves only this function; the calling test goes on.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
    }
    if (text[i] == '\r') {
      EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
    }
  }
}

TEST(HelpTexts, MainHelpStartsWithTheFixedUsageAndPositionalSection) {
  expect_clean_crlf(main_help_text);
  const auto lines = crlf_lines(main_help_text);
  ASSERT_GE(lines.size(), kMainHead.size());
  // The loop counts from zero, while the message gives the line number as an editor shows it.
  for (std::size_t i = 0; i < kMainHead.size(); ++i) EXPECT_EQ(lines[i], kMainHead[i]) << "line " << i + 1;
  EXPECT_EQ(lines[34], "");
  EXPECT_EQ(lines[35], "options:");
}

TEST(HelpTexts, MainHelpEndsWithRecipesAndEightBlanks) {
  const std::string_view text = main_help_text;
  EXPECT_TRUE(text.ends_with("  korvel history\r\n        \r\n"));
  const auto lines = crlf_lines(text);
  ASSERT_GE(lines.size(), 18u);
  const auto recipes = std::find(lines.begin(), lines.end(), "Recipes:");
  ASSERT_NE(recipes, lines.end());
  EXPECT_EQ(*(recipes - 1), "");
  // The distance includes the heading itself: 1 + 15 + 1 = 17. The last line is not empty but
  // holds eight blanks, so trimming trailing blanks from the help text would break this test.
  EXPECT_EQ(lines.end() - recipes, 17) << "heading, fifteen recipes, eight blanks";
  // Starts after the heading and stops before the line of blanks, leaving the fifteen recipe
  // lines, each a command or a comment.
  for (auto it = recipes + 1; it != lines.end() - 1; ++it) {
    EXPECT_TRUE(it->starts_with("  korvel ") || it->starts_with("  # ")) << *it;
  }
}

// Every entry of an options section: the invocation lines (two-blank indent),
// wrapped help lines (24 blanks) that never pass column 78.
struct Section {
  // Views into the scanned text in help order, without the indent or the help words.
  std::vector<std::string_view> invocations;
};

// Reads from the line "options:" up to the first empty line, or to the end of the text, which is
// where the throttle help stops. A text without that heading gives an empty result and no failure
// here, so callers must check the count.
Section options_section(std::string_view text) {
  const auto lines = crlf_lines(text);
  Section s;
  bool in = false;
  for (const auto& l : lines) {
    if (l == "options:") { in = true; continue; }
    if (!in) continue;
    if (l.empty()) break;
    // Must come before the two-blank check below, which would reject a wrapped line for its third
    // blank.
    if (l.starts_with(std::string(24, ' '))) {
      EXPECT_LE(l.size(), 78u) << l;
      continue;
    }
    EXPECT_TRUE(l.starts_with("  ") && l[2] != ' ') << l;
    // The search starts behind the indent, so the first double blank found is the gap between the
    // option and its help. Without one, the option has the line to itself and its help follows on
    // wrapped lines.
    const auto gap = l.find("  ", 2);
    const std::string_view inv = gap == std::string_view::npos ? l.substr(2) : l.substr(2, gap - 2);
    if (gap != std::string_view::npos) {
      // Two blanks of indent, 20 characters and a gap of two fill the 24 positions before the
      // help. "-h, --help" has 10 characters and is padded, while "--proxy URL, --via-proxy URL"
      // has 28 and cannot share its line.
      EXPECT_LE(inv.size(), 20u) << l;
      EXPECT_EQ(l.find_first_not_of(' ', gap), 24u) << "help starts in column 25: " << l;
      EXPECT_LE(l.size(), 78u) << l;
    }
    s.invocations.push_back(inv);
  }
  return s;
}

TEST(HelpTexts, MainOptionsFollowTheLayoutRules) {
  const auto s = options_section(main_help_text);
  // A fatal check, since the fixed indexes below would read past the end of a shorter list. A new
  // option changes this count and moves the entries behind it.
  ASSERT_EQ(s.invocations.size(), 74u);
  EXPECT_EQ(s.invocations.front(), "-h, --help");
  EXPECT_EQ(s.invocations[47], "--proxy URL, --via-proxy URL");
  EXPECT_EQ(s.invocations[48], "--push, --adb");
  EXPECT_EQ(s.invocations[70], "--version");
  EXPECT_EQ(s.invocations.back(), "--reload");
}

// Each phrase must lie within one line of the help, because a wrap would put CR LF and the indent
// between its words and the search would miss it. Some entries leave out the opening bracket and
// so also match inside a longer remark.
TEST(HelpTexts, MainHelpKeepsTheStatedDefaults) {
  const std::string_view text = main_help_text;
  for (std::string_view d : {"(default: True).", "(default: '.').", "(default: 4MBps).",
                             "(default: 5).", "default: 30).", "default: 0).", "(default: 900).",
                             "(default: 60).", "(default: 15).", "(default: 127.0.0.1)",
                             "(default: 8000).", "socks5://127.0.0.1:1080 or "}) {
    EXPECT_NE(text.find(d), std::string_view::npos) << d;
  }
}

TEST(HelpTexts, ThrottleHelpHasItsUsageBlockAndSections) {
  expect_clean_crlf(throttle_help_text);
  const auto lines = crlf_lines(throttle_help_text);
  ASSERT_GE(lines.size(), kThrottleHead.size());
  for (std::size_t i = 0; i < kThrottleHead.size(); ++i) {
    EXPECT_EQ(lines[i], kThrottleHead[i]) << "line " << i + 1;
  }
  // The indent, the 17 characters of the name and five blanks make 24, so the help text starts
  // right after this prefix. No blank line or closing section follows it.
  EXPECT_TRUE(lines.back().starts_with("  --non-interactive     ")) << lines.back();
  const auto s = options_section(throttle_help_text);
  ASSERT_EQ(s.invocations.size(), 23u);
  EXPECT_EQ(s.invocations[10], "-o OUTPUT_DIR, --output OUTPUT_DIR");
  EXPECT_EQ(s.invocations.back(), "--non-interactive");
}

// Unlike the help texts, this line must not end in CR LF, so expect_clean_crlf would reject it.
TEST(HelpTexts, VersionLineEndsWithABareLineFeed) {
  EXPECT_EQ(version_line, "fanfetch (korvel) v1.1.0\n");
}

}  // namespace
}  // namespace korvel
