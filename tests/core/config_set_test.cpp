/*
 * Checks changing one setting from its text form, and turning a record into JSON. The main table
 * passes key and text to config_set and compares the message, the caller's record and the file as
 * load_config reads it back. The other fixture tests make a step fail and check that record, file
 * and engine setting stay as they were. The engine setting belongs to the process, so tests put it
 * in a known state where they depend on it.
 */
#include "core/config_set.h"

#include <gtest/gtest.h>

#include "core/config_file.h"
#include "core/engine_setting.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

class ConfigSetTest : public ::testing::Test {
 protected:
  // The home directory lies one level below the temporary one and does not exist at first, so a
  // test can tell whether anything was written.
  fs::path file() const { return dir_.path() / "home" / "config.json"; }

  // Declared before the overrides because korvel_home_ calls dir_.path() while it is being
  // initialised.
  TempDir dir_;
  ScopedEnv korvel_home_{"KORVEL_HOME", (dir_.path() / "home").string()};
  ScopedEnv local_{"LOCALAPPDATA", std::nullopt};
  ScopedEnv profile_{"USERPROFILE", "/users/ann"};
};

struct SetCase {
  const char* key;
  const char* value;
  // Failures are compared as Outcome::usage of this text, so an error of another kind with the
  // same words would not pass.
  std::string result;  // the success message or the failure text
  bool ok;
  // Left empty where the message is enough; the loop tests it before calling, because calling an
  // empty std::function throws.
  std::function<void(const KRVConfig&)> check = nullptr;
};

// The message and the stored value may differ. Setting 99 connections reports 99 but stores 16,
// and V1 is reported as typed but stored as v1, while ARIA2 is already reported as aria2. For the
// limit, NONE is reported as None and off as off, yet both leave no limit. Keys must match
// exactly, including case and blanks, and schema_version cannot be set at all.
TEST_F(ConfigSetTest, Table) {
  // Integers can fail at three stages, each with its own text. 99999999999999999999 does not fit
  // 64 bits and counts as no integer; 3000000000 is read but does not fit i32; 0 fits but breaks
  // the rule of at least 1. In the messages about UTF-8, each bad byte is shown as U+FFFD, the
  // bytes EF BF BD, so the message itself is valid UTF-8.
  const SetCase cases[] = {
      {"connections", "8", "Updated connections -> 8", true,
       [](const KRVConfig& c) { EXPECT_EQ(c.connections, 8); }},
      {"connections", "99", "Updated connections -> 99", true,
       [](const KRVConfig& c) { EXPECT_EQ(c.connections, 16); }},
      {"connections", " +7 ", "Updated connections -> 7", true},
      {"connections", "3000000000", "invalid value: integer `3000000000`, expected i32", false},
      {"connections", "8.5", "Invalid integer value for connections: '8.5'", false},
      {"connections", " ", "Invalid integer value for connections: ' '", false},
      {"connections", "-", "Invalid integer value for connections: '-'", false},
      {"connections", "1 0", "Invalid integer value for connections: '1 0'", false},
      {"connections", "99999999999999999999", "Invalid integer value for connections: '99999999999999999999'",
       false},
      {"connections", "0", "connections must be >= 1, got 0", false},
      {"history_limit", "-9223372036854775808",
       "invalid value: integer `-9223372036854775808`, expected i32", false},
      {"caffeinate", " Yes ", "Updated caffeinate -> True", true,
       [](const KRVConfig& c) { EXPECT_TRUE(c.caffeinate); }},
      {"auto_extract", "on", "Updated auto_extract -> True", true},
      {"net_watch", "0", "Updated net_watch -> False", true,
       [](const KRVConfig& c) { EXPECT_FALSE(c.net_watch); }},
      {"caffeinate", "maybe", "Invalid boolean value for caffeinate: 'maybe' (expected true/false)", false},
      {"caffeinate", "", "Invalid boolean value for caffeinate: '' (expected true/false)", false},
      {"stall_timeout", "inf", "Invalid numeric value for stall_timeout: 'inf'", false},
      {"stall_timeout", "NaN", "Invalid numeric value for stall_timeout: 'NaN'", false},
      {"stall_timeout", "1e400", "Invalid numeric value for stall_timeout: '1e400'", false},
      {"stall_timeout", "abc", "Invalid numeric value for stall_timeout: 'abc'", false},
      {"stall_timeout", "1e2", "Updated stall_timeout -> 100.0", true,
       [](const KRVConfig& c) { EXPECT_EQ(c.stall_timeout, 100.0); }},
      {"stall_timeout", "+.5", "Updated stall_timeout -> 0.5", true},
      {"stall_timeout", "-1", "stall_timeout cannot be negative, got -1.0", false},
      {"max_download_limit", "NONE", "Updated max_download_limit -> None", true,
       [](const KRVConfig& c) { EXPECT_FALSE(c.max_download_limit); }},
      {"max_download_limit", "off", "Updated max_download_limit -> off", true,
       [](const KRVConfig& c) { EXPECT_FALSE(c.max_download_limit); }},
      {"max_download_limit", " 10MB ", "Updated max_download_limit -> 10MB", true,
       [](const KRVConfig& c) { EXPECT_EQ(c.max_download_limit, "10MB"); }},
      {"max_download_limit", "fast", "Unparseable rate specification: 'fast'", false},
      {"ytdlp_player_client", "nones", "Updated ytdlp_player_client -> nones", true,
       [](const KRVConfig& c) { EXPECT_EQ(c.ytdlp_player_client, "nones"); }},
      {"watchdog", "V1", "Updated watchdog -> V1", true,
       [](const KRVConfig& c) { EXPECT_EQ(c.watchdog, "v1"); }},
      {"engine", "ARIA2", "Updated engine -> aria2", true,
       [](const KRVConfig& c) { EXPECT_EQ(c.engine, "aria2"); }},
      {"doh_endpoint", "none", "doh_endpoint must be an http/https URL, got 'none'", false},
      {"output_dir", "  ", "output_dir must be a non-empty string", false},
      {"schema_version", "2", "Unknown configuration key: 'schema_version'", false},
      {"Connections", "8", "Unknown configuration key: 'Connections'", false},
      {" connections", "8", "Unknown configuration key: ' connections'", false},
      // config.json is UTF-8: a value that is not is refused before anything is read from it.
      {"output_dir", "D\xfcsseldorf", "Invalid value for output_dir: 'D\xEF\xBF\xBDsseldorf' is not valid UTF-8",
       false},
      {"engine", "aria\xc3", "Invalid value for engine: 'aria\xEF\xBF\xBD' is not valid UTF-8", false},
      {"max_download_limit", "\xff", "Invalid value for max_download_limit: '\xEF\xBF\xBD' is not valid UTF-8",
       false},
      {"connections", "8\xff", "Invalid value for connections: '8\xEF\xBF\xBD' is not valid UTF-8", false},
  };
  for (const SetCase& tc : cases) {
    (void)set_engine("inproc");
    // A fresh record for each case, so that a value set by an earlier row cannot hide a failure.
    KRVConfig config = default_config();
    const KRVConfig before = config;
    auto r = config_set(config, tc.key, tc.value);
    const std::string label = std::string(tc.key) + "=" + tc.value;
    if (tc.ok) {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error().text();
      EXPECT_EQ(*r, tc.result) << label;
      if (tc.check) tc.check(config);
      // The file is compared with the caller's record as it is after normalisation, not with the
      // text that was passed in.
      auto saved = load_config();
      ASSERT_TRUE(saved.ok());
      EXPECT_EQ(*saved, config) << label << ": the file must hold the new record";
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error(), Outcome::usage(tc.result)) << label;
      // Validation adjusts a record while it checks, so config_set must not let a half-adjusted
      // one reach the caller when it fails.
      EXPECT_EQ(config, before) << label;
    }
  }
}

TEST_F(ConfigSetTest, EngineChangeAppliesTheSetting) {
  KRVConfig config = default_config();
  // The blanks and capitals must be gone before the engine setting is applied.
  ASSERT_TRUE(config_set(config, "engine", " ARIA2 ").ok());
  EXPECT_EQ(current_engine(), "aria2");
}

TEST_F(ConfigSetTest, FailedSaveRestoresEngineAndKeepsRecord) {
  test::write_file(dir_.path() / "plain", "x");
  // The parent of this home is a plain file, so the directory cannot be created and the save fails
  // although the value itself is valid.
  ScopedEnv under_file("KORVEL_HOME", (dir_.path() / "plain" / "home").string());
  ASSERT_TRUE(set_engine("inproc").ok());
  KRVConfig config = default_config();
  const KRVConfig before = config;
  auto r = config_set(config, "engine", "aria2");
  ASSERT_FALSE(r.ok());
  // A failed save is reported with kind Usage even though its text starts with I/O error. Failing
  // to keep the old file keeps the kind Io, as ABrokenFileThatCannotBeSetAsideIsNotReplaced shows.
  EXPECT_EQ(r.error().kind(), OutcomeKind::Usage);
  EXPECT_TRUE(r.error().text().starts_with("I/O error: ")) << r.error().text();
  // The engine and the record have to agree with what is stored, and nothing was stored.
  EXPECT_EQ(current_engine(), "inproc");
  EXPECT_EQ(config, before);
}

TEST_F(ConfigSetTest, ValidationFailureWritesNothing) {
  KRVConfig config = default_config();
  ASSERT_FALSE(config_set(config, "connections", "0").ok());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigSetTest, AValueThatIsNotUtf8LeavesTheFileAsItWas) {
  KRVConfig config = default_config();
  // Two bytes, C3 B6, form one valid character. This set succeeds first, so that there is a saved
  // file and a non-default value to lose.
  ASSERT_TRUE(config_set(config, "output_dir", "K\xc3\xb6ln").ok());
  const std::string before = test::read_file(file());
  auto r = config_set(config, "output_dir", "D\xfcsseldorf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OutcomeKind::Usage);
  EXPECT_EQ(test::read_file(file()), before);
  EXPECT_EQ(config.output_dir, "K\xc3\xb6ln");
  // Record and file are both checked, since either could have changed without the other.
  EXPECT_EQ(load_config()->output_dir, "K\xc3\xb6ln");
}

// A config.json that does not load is copied aside before config set replaces
// it; when no copy can be made, the set fails as an I/O error and changes
// nothing, the engine setting included.
TEST_F(ConfigSetTest, ABrokenFileThatCannotBeSetAsideIsNotReplaced) {
  fs::create_directories(file().parent_path());
  test::write_file(file(), "{\"connections\": 8,");
  // A directory with content at the place of the copy can be neither overwritten nor simply
  // removed.
  fs::create_directories(dir_.path() / "home" / "config.json.bad" / "occupied");
  ASSERT_TRUE(set_engine("inproc").ok());
  KRVConfig config = default_config();
  auto r = config_set(config, "engine", "aria2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OutcomeKind::Io);
  EXPECT_EQ(r.error().text(),
            "I/O error: not replacing " + file().string() + ": " + file().string() + ".bad is not a regular file");
  EXPECT_EQ(test::read_file(file()), "{\"connections\": 8,");
  EXPECT_EQ(current_engine(), "inproc");
  EXPECT_EQ(config, default_config());

  // With the obstacle gone the same call succeeds, which shows that it was the only reason for the
  // refusal. The broken text must then be in the copy and the new engine in the file.
  fs::remove_all(dir_.path() / "home" / "config.json.bad");
  ASSERT_TRUE(config_set(config, "engine", "aria2").ok());
  EXPECT_EQ(test::read_file(fs::path(file().string() + ".bad")), "{\"connections\": 8,");
  EXPECT_EQ(load_config()->engine, "aria2");
  (void)set_engine("inproc");
}

TEST(ConfigToJson, DefaultRecord) {
  // There is no fixture here, so the test fixes the environment itself; default_config reads it
  // for bin_dir, both for j and for the comparison at the end.
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv profile("USERPROFILE", "/users/ann");
  const json j = config_to_json(default_config());
  EXPECT_EQ(j.size(), 24u);
  // An optional setting without a value is present as null and not left out, which is why the size
  // is the full number of fields.
  EXPECT_TRUE(j["max_download_limit"].is_null());
  EXPECT_TRUE(j["ytdlp_player_client"].is_null());
  EXPECT_TRUE(j["doh_endpoint"].is_null());
  EXPECT_EQ(j["anti_throttle"], "4MBps");
  // The type matters as well as the value: as an integer, the number would lose its .0 when shown.
  EXPECT_TRUE(j["stall_timeout"].is_number_float());
  EXPECT_EQ(j["stall_timeout"].get<double>(), 30.0);
  EXPECT_TRUE(j["connections"].is_number_integer());
  EXPECT_EQ(j["connections"], 16);
  // nlohmann::json keeps object keys sorted, so this comes first here, whereas a saved file begins
  // with schema_version. The order in this object is not the order in the file.
  EXPECT_EQ(j.begin().key(), "adb_download_dir");
  auto back = deserialize_config(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, default_config());

  KRVConfig odd = default_config();
  odd.stall_timeout = std::numeric_limits<double>::quiet_NaN();
  // JSON has no NaN, so the conversion yields null and does not fail. Saving is stricter and
  // refuses a timeout that is not finite.
  EXPECT_TRUE(config_to_json(odd)["stall_timeout"].is_null());
}

}  // namespace
}  // namespace korvel
