// The info arm, the target summary it shows, and the announce-only commands.
#include <gtest/gtest.h>

#include "app/command_arms.h"
#include "app/target_summary.h"
#include "app_fixture.h"
#include "events/secret_registry.h"

namespace korvel::test {
namespace {

using InfoCommand = AppFixture;

// One target with the values expected from it. The URL and the hint are checked in both records,
// the classification only among the properties of the second.
struct InfoCase {
  std::string target;
  std::string classification;
  std::string clean_url;
  std::string filename_hint;
};

TEST_F(InfoCommand, JsonModeWritesTheClassificationAndTheInfoLine) {
  // The query stays in the clean URL but not in the hint, so "tool-1.2.zip?sig=1" gives
  // "tool-1.2.zip". The magnet text has no slash and is cut at "?", leaving "magnet:". Free text
  // becomes a search with "ytsearch1:" in front, and a URL ending in a slash falls back to
  // "download.bin".
  const InfoCase cases[] = {
      {"https://example.com/files/tool-1.2.zip?sig=1", "DIRECT", "https://example.com/files/tool-1.2.zip?sig=1",
       "tool-1.2.zip"},
      {"magnet:?xt=urn:btih:abcdef", "TORRENT", "magnet:?xt=urn:btih:abcdef", "magnet:"},
      {"some song title", "SEARCH", "ytsearch1:some song title", "some song title"},
      {"https://example.com/watch/", "STREAM", "https://example.com/watch/", "download.bin"},
  };
  for (const InfoCase& c : cases) {
    sink_->lines.clear();
    EXPECT_EQ(run({"--json", "info", c.target}), 0);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(key_order(lines()[0]),
              (std::vector<std::string>{"event", "timestamp", "target", "target_type", "clean_url",
                                        "filename_hint", "content_length", "accept_ranges"}));
    auto classified = parse_line(lines()[0]);
    EXPECT_EQ(classified["target"], c.target);
    EXPECT_EQ(classified["clean_url"], c.clean_url);
    EXPECT_EQ(classified["filename_hint"], c.filename_hint);
    // Unknown values are written as null and their keys stay, as the key list above demands.
    EXPECT_TRUE(classified["content_length"].is_null());
    EXPECT_TRUE(classified["accept_ranges"].is_null());
    EXPECT_EQ(key_order(lines()[1]), (std::vector<std::string>{"event", "timestamp", "target", "properties"}));
    const nlohmann::ordered_json props = nlohmann::ordered_json::parse(lines()[1])["properties"];
    // A braced list of pairs that each start with a string becomes a JSON object. Comparing dumps
    // of two ordered objects checks the order of the properties too.
    EXPECT_EQ(props.dump(), nlohmann::ordered_json({{"Classification", c.classification},
                                                    {"Resolved URL", c.clean_url},
                                                    {"Filename Hint", c.filename_hint}})
                                .dump())
        << c.target;
  }
  // Checked on the app because neither record has a key for it.
  EXPECT_EQ(app().resolved_isp, std::optional<std::string>("TestNet"));
}

TEST_F(InfoCommand, TextModeWritesTwoLines) {
  EXPECT_EQ(run({"info", "magnet:?xt=urn:btih:abcdef"}), 0);
  // Text mode names the type in lower case, and its second line is the bare word "info": the
  // properties appear only in JSON mode.
  EXPECT_EQ(lines(), (std::vector<std::string>{"target: magnet:?xt=urn:btih:abcdef (torrent)\n", "info\n"}));
}

TEST_F(InfoCommand, SecretsAreMaskedInBothLines) {
  // The variable has to be set before run so that the command can find the value, which then also
  // sits in the target's query. Both lines repeat the target, so both must be masked.
  ScopedEnv token("HF_TOKEN", "hf_SeCrEtVaLuE123");
  EXPECT_EQ(run({"--json", "info", "https://example.com/a.bin?auth=hf_SeCrEtVaLuE123"}), 0);
  ASSERT_EQ(lines().size(), 2u);
  for (const std::string& line : lines()) {
    EXPECT_EQ(line.find("hf_SeCrEtVaLuE123"), std::string::npos) << line;
    EXPECT_NE(line.find("***REDACTED***"), std::string::npos) << line;
  }
}

TEST(TargetClassifiedLine, AbsentValuesAreNull) {
  // filename_hint, content_length and accept_ranges are left unset; the writer has to give each a
  // null in its usual place.
  TargetSummary summary{.target_type = "direct", .clean_url = "u"};
  EXPECT_EQ(write_target_classified_event("t", 12.5, summary),
            "{\"event\": \"target_classified\", \"timestamp\": 12.5, \"target\": \"t\", \"target_type\": "
            "\"direct\", \"clean_url\": \"u\", \"filename_hint\": null, \"content_length\": null, "
            "\"accept_ranges\": null}\n");
  summary.filename_hint = "f";
  summary.content_length = 10;
  summary.accept_ranges = true;
  EXPECT_NE(write_target_classified_event("t", 1.0, summary)
                .find("\"filename_hint\": \"f\", \"content_length\": 10, \"accept_ranges\": true}"),
            std::string::npos);
}

TEST(TargetSummary, UrlFileName) {
  // The text after the last slash is taken and then cut at "?". An empty last part gives
  // "download.bin", but "?x=1" is cut to nothing and stays empty. A fragment goes only when it
  // follows a query: "a#frag" is kept whole. When the last part is the authority itself, its
  // password is masked.
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/dir/", "download.bin"}, {"https://h/dir/?x=1", ""},     {"https://h/c.iso?x=1#f", "c.iso"},
      {"plainword", "plainword"},          {"https://h/a#frag", "a#frag"}, {"", "download.bin"},
      {"http://alice:pw@h:1", "alice:***@h:1"}, {"http://alice:pw@h:1/f.zip", "f.zip"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(url_file_name(text), expected) << text;
}

TEST(TargetSummary, TypeNamesAndSummaries) {
  EXPECT_EQ(target_type_name(SiteTarget{"hf:org/model", TargetKind::Hf}), "hf");
  EXPECT_EQ(target_type_name(TorrentTarget{"magnet:?x"}), "torrent");
  // This name keeps the enumerator's spelling, while target_type_name gives lower case, as in
  // "hf".
  EXPECT_EQ(target_kind_name(TargetKind::IpSw), "IpSw");

  DirectTarget direct;
  direct.url = "  https://h/x.bin  ";
  // 2^63 is one more than a signed 64-bit integer can hold. The summary must drop the length
  // rather than wrap it to a negative number; 42 below passes through.
  direct.content_length = std::uint64_t{1} << 63;
  direct.accept_ranges = false;
  direct.filename_hint = "named.bin";
  TargetSummary s = summarize_target("https://h/x.bin", direct);
  EXPECT_EQ(s.clean_url, "https://h/x.bin");
  // A hint carried by the target wins over the name in the URL, which would be "x.bin".
  EXPECT_EQ(s.filename_hint, std::optional<std::string>("named.bin"));
  EXPECT_FALSE(s.content_length.has_value());
  EXPECT_EQ(s.accept_ranges, std::optional<bool>(false));

  direct.content_length = 42;
  EXPECT_EQ(summarize_target("x", direct).content_length, std::optional<std::int64_t>(42));

  MediaTarget search = media_target(TargetKind::Search, "  ytsearch:song  ", MediaHint::SearchQuery);
  s = summarize_target("a/b?q", search);
  EXPECT_EQ(s.clean_url, "ytsearch:song");
  // A media target brings no hint here, so the name is taken from the text given: "a/b?q" gives
  // "b".
  EXPECT_EQ(s.filename_hint, std::optional<std::string>("b"));
  EXPECT_FALSE(s.accept_ranges.has_value());

  // With an empty site text the clean URL falls back to the given target, which is kept as it is,
  // blanks included.
  s = summarize_target("  ", SiteTarget{"", TargetKind::Github});
  EXPECT_EQ(s.clean_url, "  ");
}

TEST(TargetSummary, UrlHost) {
  // The host is lowered, loses its port, and keeps the brackets of an IPv6 address. Text without a
  // scheme has no host, even with "//" in front. A non-ASCII name is given in its xn-- form. That
  // literal is split after \xbc because the "c" that follows would otherwise be read as another
  // hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://WWW.Example.COM:8443/x", "www.example.com"},
      {"http://[::1]:80/", "[::1]"},
      {"plainword", ""},
      {"//example.com/x", ""},
      {"https://b\xc3\xbc" "cher.example/", "xn--bcher-kva.example"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(target_url_host(text), expected) << text;
}

using Announce = AppFixture;

TEST_F(Announce, BenchRecordsTheDurationAndWatchdogText) {
  EXPECT_EQ(run({"--json", "bench", "https://example.invalid/f"}), 0);
  // The raw text is searched because a parsed 60 equals 60.0, so only this shows that the limit is
  // written with its decimal. With no options the limit is 60 and the watchdog text is
  // "v1,v2,off".
  EXPECT_NE(lines().at(0).find("\"duration_limit_sec\": 60.0, \"results\": {\"modes\": [], \"watchdog\": "
                               "\"v1,v2,off\"}}"),
            std::string::npos)
      << lines()[0];
  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "bench", "u", "--watchdog", "off"}), 0);
  EXPECT_EQ(only_json()["results"]["watchdog"], "off");
}

TEST_F(Announce, ProfilesAndTheirReset) {
  EXPECT_EQ(run({"--json", "profiles", "MyHost"}), 0);
  EXPECT_EQ(key_order(lines().at(0)), (std::vector<std::string>{"event", "timestamp", "profiles", "count"}));
  sink_->lines.clear();
  // "reset" is taken as the action and not as a host name. Without a host the record holds an
  // empty string, not null, and a given host keeps its capitals.
  EXPECT_EQ(run({"--json", "profiles", "reset"}), 0);
  EXPECT_EQ(only_json()["host"], "");
  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "profiles", "reset", "MyHost"}), 0);
  EXPECT_EQ(only_json()["host"], "MyHost");
  EXPECT_EQ(only_json()["cleared"], 0);
}

TEST_F(Announce, ResumeJoinsItsTargets) {
  EXPECT_EQ(run({"--json", "resume", "a", "b", "c"}), 0);
  EXPECT_EQ(key_order(lines().at(0)), (std::vector<std::string>{"event", "timestamp", "subcommand", "target",
                                                                 "success", "exit_code"}));
  EXPECT_EQ(only_json()["target"], "a,b,c");
  sink_->lines.clear();
  // No targets is not an error: the joined text is empty and the command still succeeds.
  EXPECT_EQ(run({"resume"}), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"result: success \u2014 \n"}));
}

TEST_F(Announce, ServerPorts) {
  // A port above 65535 or below zero falls back to 8000 without an error, while 0 is accepted as
  // given.
  const std::pair<std::string, int> cases[] = {{"65535", 65535}, {"65536", 8000}, {"-1", 8000}, {"0", 0}};
  for (const auto& [port, expected] : cases) {
    sink_->lines.clear();
    // The value is joined to its flag so that "-1" does not stand as a separate argument beginning
    // with a dash.
    EXPECT_EQ(run({"--json", "server", "--port=" + port}), 0);
    EXPECT_EQ(only_json()["port"], expected) << port;
    EXPECT_EQ(only_json()["host"], "127.0.0.1");
  }
}

TEST_F(Announce, ThrottleNamesItsModeInTextModeByDefault) {
  // Here --json comes after the subcommand, and the output is still the plain text line.
  EXPECT_EQ(run({"throttle", "launchd-plist", "--json"}), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"info\n"}));
  sink_->lines.clear();
  // With the third field true the same arm writes JSON, which lets the properties be checked. The
  // record gives the mode by its enumerator name, "LaunchdPlist", not by the command-line word
  // "launchd-plist".
  CommandContext ctx{app(), cli_, true};
  ThrottleCli throttle;
  throttle.subcommand = ThrottleMode::LaunchdPlist;
  EXPECT_EQ(run_throttle_arm(ctx, AppCommand::Throttle{throttle}), 0);
  auto j = only_json();
  EXPECT_EQ(j["target"], "throttle");
  EXPECT_EQ(j["properties"], nlohmann::json({{"subcommand", "LaunchdPlist"}}));
}

}  // namespace
}  // namespace korvel::test
