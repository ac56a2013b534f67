/*
 * Checks the settings record in memory: its defaults, its validation rules, reading it from parsed
 * JSON, and the small helpers that turn values into message text. deserialize_config looks only at
 * types and integer ranges, while validate_config applies the rules and normalises the record it
 * is given. Most cases start from default_config, which the fixture makes repeatable by fixing the
 * environment. The last test changes the process-wide engine setting and puts it back.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/engine_setting.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using test::ScopedEnv;

// A fixed environment so that default_config() is the same in every case.
class ConfigTest : public ::testing::Test {
 protected:
  // With no value here, bin_dir is built from USERPROFILE: /users/ann followed by /.local/bin.
  ScopedEnv local_{"LOCALAPPDATA", std::nullopt};
  ScopedEnv profile_{"USERPROFILE", "/users/ann"};
};

TEST_F(ConfigTest, DefaultsFollowTheTable) {
  const KRVConfig c = default_config();
  EXPECT_EQ(c.schema_version, 2);
  EXPECT_EQ(c.connections, 16);
  EXPECT_EQ(c.bin_dir, "/users/ann/.local/bin");
  EXPECT_EQ(c.anti_throttle, "4MBps");
  EXPECT_FALSE(c.max_download_limit);
  EXPECT_EQ(c.stall_timeout, 30.0);
  EXPECT_EQ(c.engine, "inproc");
  EXPECT_EQ(config_fields().size(), 24u);
  // The fields are listed in the order in which a saved file shows them, so moving one changes the
  // file's layout.
  EXPECT_EQ(config_fields().front().key, "schema_version");
  EXPECT_EQ(config_fields().back().key, "engine");
  // validate_config writes into its argument, so a copy is passed and compared with the untouched
  // defaults. They must already be in normal form.
  KRVConfig copy = c;
  ASSERT_TRUE(validate_config(copy).ok());
  EXPECT_EQ(copy, c);
}

struct ValidationCase {
  const char* name;
  std::function<void(KRVConfig&)> change;
  // Compared whole as a Usage outcome, so the exact wording, quotes and number format are fixed by
  // the table.
  std::string failure;  // empty: must pass
  std::function<void(const KRVConfig&)> check = nullptr;
};

// Out-of-range numbers are not all treated alike: 100 connections become 16 and a grace of 0
// becomes 3, but negative values are refused. The words that clear a setting also differ by field.
// FALSE clears anti_throttle, whereas false is kept as text in max_download_limit, and Default
// clears ytdlp_player_client.
TEST_F(ConfigTest, ValidationRules) {
  // Blanks are handled by field. The engine, the ISP and the DoH address are trimmed; the codec
  // and the watchdog are not, so a leading blank makes them invalid; the player client keeps its
  // blank. An error for the engine quotes the text as given, one for the DoH address quotes it
  // trimmed. The URL scheme is case-sensitive, and a no-break space alone counts as blank for
  // output_dir.
  const ValidationCase cases[] = {
      {"connections 0", [](KRVConfig& c) { c.connections = 0; }, "connections must be >= 1, got 0"},
      {"connections -3", [](KRVConfig& c) { c.connections = -3; }, "connections must be >= 1, got -3"},
      {"connections 100", [](KRVConfig& c) { c.connections = 100; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.connections, 16); }},
      {"grace 0", [](KRVConfig& c) { c.anti_throttle_grace = 0; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.anti_throttle_grace, 3); }},
      {"grace 4", [](KRVConfig& c) { c.anti_throttle_grace = 4; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.anti_throttle_grace, 4); }},
      {"grace -1", [](KRVConfig& c) { c.anti_throttle_grace = -1; },
       "anti_throttle_grace cannot be negative, got -1"},
      {"codec MP3", [](KRVConfig& c) { c.audio_codec = "MP3"; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.audio_codec, "mp3"); }},
      {"codec blank", [](KRVConfig& c) { c.audio_codec = " mp3"; },
       "audio_codec must be one of ['aac', 'flac', 'lossless', 'mp3', 'native', 'opus', 'wav'], got ' mp3'"},
      {"quality", [](KRVConfig& c) { c.video_quality = "8k"; },
       "video_quality must be one of ['1080p', '1440p', '480p', '4k', '720p', 'best'], got '8k'"},
      {"quality 4K", [](KRVConfig& c) { c.video_quality = "4K"; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.video_quality, "4k"); }},
      {"watchdog blank", [](KRVConfig& c) { c.watchdog = " v2"; },
       "watchdog must be one of ['off', 'v1', 'v2'], got ' v2'"},
      {"watchdog V1", [](KRVConfig& c) { c.watchdog = "V1"; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.watchdog, "v1"); }},
      {"engine Aria2", [](KRVConfig& c) { c.engine = " Aria2 "; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.engine, "aria2"); }},
      {"engine curl", [](KRVConfig& c) { c.engine = " curl"; },
       "engine must be one of ['aria2', 'inproc'], got ' curl'"},
      {"limit Off", [](KRVConfig& c) { c.max_download_limit = " Off "; }, "",
       [](const KRVConfig& c) { EXPECT_FALSE(c.max_download_limit); }},
      {"limit 10MB", [](KRVConfig& c) { c.max_download_limit = "10MB"; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.max_download_limit, "10MB"); }},
      {"limit false", [](KRVConfig& c) { c.max_download_limit = "false"; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.max_download_limit, "false"); }},
      {"limit bad", [](KRVConfig& c) { c.max_download_limit = " fast "; },
       "Unparseable rate specification: ' fast '"},
      {"floor FALSE", [](KRVConfig& c) { c.anti_throttle = "FALSE"; }, "",
       [](const KRVConfig& c) { EXPECT_FALSE(c.anti_throttle); }},
      {"floor empty", [](KRVConfig& c) { c.anti_throttle = ""; }, "",
       [](const KRVConfig& c) { EXPECT_FALSE(c.anti_throttle); }},
      {"player Default", [](KRVConfig& c) { c.ytdlp_player_client = "Default"; }, "",
       [](const KRVConfig& c) { EXPECT_FALSE(c.ytdlp_player_client); }},
      {"player web", [](KRVConfig& c) { c.ytdlp_player_client = " web"; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.ytdlp_player_client, " web"); }},
      {"doh trimmed", [](KRVConfig& c) { c.doh_endpoint = " https://dns.example/q "; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.doh_endpoint, "https://dns.example/q"); }},
      {"doh scheme", [](KRVConfig& c) { c.doh_endpoint = " HTTPS://dns.example "; },
       "doh_endpoint must be an http/https URL, got 'HTTPS://dns.example'"},
      {"doh blank", [](KRVConfig& c) { c.doh_endpoint = "  "; }, "doh_endpoint must be a URL string or null"},
      {"isp trimmed", [](KRVConfig& c) { c.isp = "  My ISP  "; }, "",
       [](const KRVConfig& c) { EXPECT_EQ(c.isp, "My ISP"); }},
      {"isp empty", [](KRVConfig& c) { c.isp = ""; }, "isp must be a non-empty string"},
      {"stall -0.5", [](KRVConfig& c) { c.stall_timeout = -0.5; }, "stall_timeout cannot be negative, got -0.5"},
      {"stall -2", [](KRVConfig& c) { c.stall_timeout = -2; }, "stall_timeout cannot be negative, got -2.0"},
      {"stall 0", [](KRVConfig& c) { c.stall_timeout = 0; }, ""},
      {"bin_dir blank", [](KRVConfig& c) { c.bin_dir = "  "; }, "bin_dir must be a non-empty path string"},
      {"download dir", [](KRVConfig& c) { c.adb_download_dir = ""; },
       "adb_download_dir must be a non-empty path string"},
      {"output_dir", [](KRVConfig& c) { c.output_dir = "\u00a0"; }, "output_dir must be a non-empty string"},
      {"history 0", [](KRVConfig& c) { c.history_limit = 0; }, "history_limit must be a positive integer, got 0"},
      {"first rule wins", [](KRVConfig& c) { c.schema_version = 0; c.connections = 0; },
       "schema_version must be a positive integer, got 0"},
  };
  for (const auto& tc : cases) {
    KRVConfig c = default_config();
    tc.change(c);
    Status s = validate_config(c);
    if (tc.failure.empty()) {
      ASSERT_TRUE(s.ok()) << tc.name << ": " << s.error().text();
      if (tc.check) tc.check(c);
      // A loaded record is validated again when it is saved. If a second pass changed anything,
      // loading and saving without an edit would alter settings.
      KRVConfig again = c;
      ASSERT_TRUE(validate_config(again).ok()) << tc.name;
      EXPECT_EQ(again, c) << tc.name << " (normalisation must be idempotent)";
    } else {
      ASSERT_FALSE(s.ok()) << tc.name;
      EXPECT_EQ(s.error(), Outcome::usage(tc.failure)) << tc.name;
    }
  }
}

TEST_F(ConfigTest, EarlierNormalisationsStayOnTheRecordWhenALaterRuleFails) {
  KRVConfig c = default_config();
  c.connections = 40;
  c.audio_codec = "FLAC";
  // Blank once trimmed, so this rule fails, but only after connections and audio_codec have been
  // rewritten. A caller that needs its record unchanged on failure has to validate a copy.
  c.isp = " ";
  ASSERT_FALSE(validate_config(c).ok());
  EXPECT_EQ(c.connections, 16);
  EXPECT_EQ(c.audio_codec, "flac");
}

TEST_F(ConfigTest, DeserializeTypeContract) {
  // Keys that are absent take their defaults, so an empty object is a complete configuration.
  auto empty = deserialize_config(json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, default_config());

  struct Case {
    const char* text;
    std::string error;
  };
  const Case failures[] = {
      {R"({"connections": 16.0})", "invalid type: floating point `16.0`, expected i32"},
      {R"({"connections": 1e2})", "invalid type: floating point `100.0`, expected i32"},
      {R"({"connections": 3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"history_limit": -3000000000})", "invalid value: integer `-3000000000`, expected i32"},
      {R"({"connections": "8"})", "invalid type: string \"8\", expected i32"},
      {R"({"output_dir": null})", "invalid type: null, expected a string"},
      {R"({"output_dir": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"caffeinate": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"stall_timeout": "30"})", "invalid type: string \"30\", expected f64"},
      {R"({"anti_throttle": false})", "invalid type: boolean `false`, expected a string"},
      {R"({"isp": ["a"]})", "invalid type: sequence, expected a string"},
      {R"({"isp": {}})", "invalid type: map, expected a string"},
      {R"({"connections": "a\"b\\c\nd\u001be"})",
       "invalid type: string \"a\\\"b\\\\c\\nd\\u{1b}e\", expected i32"},
  };
  for (const auto& c : failures) {
    auto r = deserialize_config(json::parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // Only the ending is compared, because the first part names the kind of value found and differs
  // in each case.
  for (const char* text : {"null", "true", "5", "\"x\""}) {
    auto r = deserialize_config(json::parse(text));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().ends_with(", expected struct KRVConfig")) << r.error().text();
  }
  EXPECT_EQ(deserialize_config(json(nullptr)).error().text(), "invalid type: null, expected struct KRVConfig");

  // The raw string holds both ends of the i32 range, which must be accepted. It also gives the
  // timeout as an integer, which is converted to a double, and an unknown key, which is ignored.
  auto ok = deserialize_config(json::parse(
      R"({"max_download_limit": null, "stall_timeout": 45, "connections": -2147483648, "extra": [1], "history_limit": 2147483647})"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_FALSE(ok->max_download_limit);
  EXPECT_EQ(ok->stall_timeout, 45.0);
  // Far below the smallest valid number of connections, yet accepted here: the rule of at least 1
  // belongs to validate_config, so a deserialised record is not valid until that has run.
  EXPECT_EQ(ok->connections, -2147483648);
  EXPECT_EQ(ok->history_limit, 2147483647);
}

TEST_F(ConfigTest, SmallOperations) {
  KRVConfig c = default_config();
  // Only the word auto is recognised in any case and returned in lower case; another name is
  // trimmed but keeps its capitals.
  c.isp = " AUTO ";
  EXPECT_EQ(effective_isp(c), "auto");
  c.isp = "  Fiber Co ";
  EXPECT_EQ(effective_isp(c), "Fiber Co");

  // Null and booleans are spelled None, True and False, as in the messages of config_set, and
  // strings come without quotes.
  EXPECT_EQ(config_value_repr(json(nullptr)), "None");
  EXPECT_EQ(config_value_repr(json(true)), "True");
  EXPECT_EQ(config_value_repr(json(false)), "False");
  EXPECT_EQ(config_value_repr(json("v2")), "v2");
  EXPECT_EQ(config_value_repr(json(16)), "16");
  EXPECT_EQ(config_value_repr(json(-7)), "-7");
  EXPECT_EQ(config_value_repr(json(30.0)), "30.0");
  EXPECT_EQ(config_value_repr(json(0.25)), "0.25");

  // Message numbers are written out without an exponent, as 1e22 and 1.5e-7 show, unlike the
  // numbers in the file, where 1e21 already has one. The digits are the shortest that give the
  // same double back, hence the long form of 0.1 + 0.2.
  EXPECT_EQ(message_number_text(30), "30.0");
  EXPECT_EQ(message_number_text(-2), "-2.0");
  EXPECT_EQ(message_number_text(-0.25), "-0.25");
  EXPECT_EQ(message_number_text(1e22), "10000000000000000000000.0");
  EXPECT_EQ(message_number_text(1.5e-7), "0.00000015");
  EXPECT_EQ(message_number_text(0.1 + 0.2), "0.30000000000000004");
}

TEST_F(ConfigTest, EngineSetting) {
  // Needs the setting to be inproc on entry. It belongs to the process and outlives a test, so
  // whatever runs earlier in the same process must leave it that way.
  EXPECT_EQ(current_engine(), "inproc");
  ASSERT_TRUE(set_engine(" Aria2 ").ok());
  EXPECT_EQ(current_engine(), "aria2");
  Status bad = set_engine("curl");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Outcome::usage("engine must be one of ['aria2', 'inproc'], got 'curl'"));
  // A refused name leaves the engine chosen before in force; it does not fall back to the default.
  EXPECT_EQ(current_engine(), "aria2");
  // Checks that case is ignored and also restores the default for tests that follow in this
  // process.
  ASSERT_TRUE(set_engine("INPROC").ok());
  EXPECT_EQ(current_engine(), "inproc");
}

}  // namespace
}  // namespace korvel
