/*
 * Exercises loading, saving and setting aside the settings file with real files in a temporary
 * home directory. A test usually puts bytes, a link, a FIFO or a directory at config.json, calls
 * load_config, save_config or keep_config_before_replacing, and then compares the result with what
 * is left on disk. The fixture points the environment at that directory before a test body runs.
 * The engine setting is shared by the whole process and loading changes it, so tests that depend
 * on it set or check it themselves. The last two tests cover the number and string text used in
 * the file and touch no disk.
 */
#include "core/config_file.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "core/config_json_text.h"
#include "core/engine_setting.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Compared byte for byte with a saved file, so key order, the two-space indent, the .0 on whole
// doubles and the final newline are all part of the expectation. Backslashes are escaped twice
// here: four in this source are two in the file and one in the path. bin_dir is the USERPROFILE
// value set by the fixture followed by /.local/bin.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"schema_version\": 2,\n"
    "  \"connections\": 16,\n"
    "  \"output_dir\": \".\",\n"
    "  \"audio_codec\": \"aac\",\n"
    "  \"video_quality\": \"best\",\n"
    "  \"auto_extract\": false,\n"
    "  \"auto_adb_push\": false,\n"
    "  \"bin_dir\": \"C:\\\\Users\\\\ann/.local/bin\",\n"
    "  \"adb_music_dir\": \"/storage/emulated/0/Music\",\n"
    "  \"adb_download_dir\": \"/storage/emulated/0/Download\",\n"
    "  \"max_download_limit\": null,\n"
    "  \"history_limit\": 50,\n"
    "  \"anti_throttle\": \"4MBps\",\n"
    "  \"anti_throttle_grace\": 5,\n"
    "  \"watchdog\": \"v2\",\n"
    "  \"ytdlp_player_client\": null,\n"
    "  \"caffeinate\": true,\n"
    "  \"net_watch\": true,\n"
    "  \"stall_timeout\": 30.0,\n"
    "  \"require_ac\": false,\n"
    "  \"pause_on_low_power\": false,\n"
    "  \"isp\": \"auto\",\n"
    "  \"doh_endpoint\": null,\n"
    "  \"engine\": \"inproc\"\n"
    "}\n";

// The home directory is a fresh temporary directory; the profile path holds
// backslashes so that the file's escaping shows.
class ConfigFileTest : public ::testing::Test {
 protected:
  // The fixture does not create this directory. Tests that need it call put or create_directories,
  // and others rely on its absence to show that nothing was written.
  fs::path home() const { return dir_.path() / "home"; }
  fs::path file() const { return home() / "config.json"; }
  fs::path bad() const { return home() / "config.json.bad"; }
  void put(const std::string& bytes) {
    fs::create_directories(home());
    write_file(file(), bytes);
  }
  // Sorted because directory_iterator gives no order. Tests compare the whole list, so a temporary
  // file left behind by a save makes them fail.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay the first member: members are initialised in the order of declaration, and the
  // initialiser of korvel_home_ already calls dir_.path().
  TempDir dir_;
  ScopedEnv korvel_home_{"KORVEL_HOME", (dir_.path() / "home").string()};
  // Without a value here, the default bin_dir is built from USERPROFILE, which is what
  // kDefaultFile expects.
  ScopedEnv local_{"LOCALAPPDATA", std::nullopt};
  ScopedEnv profile_{"USERPROFILE", "C:\\Users\\ann"};
};

TEST_F(ConfigFileTest, MissingFileGivesDefaultsAndNoCopy) {
  auto c = load_config();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, default_config());
  // Loading only reads, so not even the home directory may appear.
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(ConfigFileTest, BrokenFilesLoadDefaultsAndLeaveAByteCopy) {
  // Syntax errors, wrong types and values that break a rule are treated alike: one bad field drops
  // the whole record, not just that field. The case with a NUL needs its explicit length of 7,
  // because a plain literal would end at the NUL and leave {}, which loads. The last case nests
  // 129 arrays inside the object, 130 levels in all; NormalisedFilesLoadWithoutACopy has the
  // accepted counterpart with 128.
  const std::string cases[] = {
      "",
      "[]",
      "{} x",
      "\xEF\xBB\xBF{}",
      std::string("{}\0junk", 7),
      "{\"a\": 1}{}",
      "{",
      "null",
      "\"text\"",
      "{\"isp\": \"\xff\"}",
      "{\"connections\": 8} \xff",
      "{\"output_dir\": null}",
      "{\"connections\": \"8\"}",
      "{\"connections\": 3000000000}",
      "{\"connections\": 16.0}",
      "{\"connections\": 0}",
      "{\"audio_codec\": \"ogg\"}",
      "{\"stall_timeout\": 1e400}",
      "{\"connections\": 8,}",
      "// comment\n{}",
      "{\"extra\": " + std::string(129, '[') + std::string(129, ']') + "}",
  };
  for (const std::string& bytes : cases) {
    put(bytes);
    // Without this, the copy from the previous case would satisfy the existence check below.
    fs::remove(bad());
    auto c = load_config();
    ASSERT_TRUE(c.ok()) << bytes;
    EXPECT_EQ(*c, default_config()) << bytes;
    EXPECT_EQ(read_file(file()), bytes) << "loading must not rewrite the file";
    ASSERT_TRUE(fs::exists(bad())) << bytes;
    EXPECT_EQ(read_file(bad()), bytes);
    EXPECT_EQ(current_engine(), "inproc");
  }
}

TEST_F(ConfigFileTest, SecondBadStartReplacesTheCopy) {
  // The first content is longer than the second on purpose. A copy that overwrote without
  // truncating would leave the tail of the old one, giving {1, 2, 3] instead of {.
  put("[1, 2, 3]");
  (void)load_config();
  put("{");
  (void)load_config();
  EXPECT_EQ(read_file(bad()), "{");
}

// Whatever stands where config.json belongs, loading starts with the
// defaults. What cannot be read within 4 MiB without waiting (a FIFO, a
// device, a longer file) is neither waited on nor copied: it is moved to
// config.json.bad, as it was. A directory stays where it is.
TEST_F(ConfigFileTest, NoRegularFileOrAFarTooLongOneIsSetAsideUnread) {
  const std::size_t limit = 4 * 1024 * 1024;
  // Two bytes of valid JSON plus limit - 1 spaces make limit + 1 bytes. Trailing spaces are
  // allowed in JSON, so only the length can be the reason for refusing it; the case at the limit
  // has one space fewer and stays in place.
  const std::string over = "{}" + std::string(limit - 1, ' ');
  const struct {
    std::string label;
    std::function<void()> make;
    fs::file_type moved;  // the kind found at config.json.bad; not_found: nothing moved
  } cases[] = {
      {"directory", [&] { fs::create_directories(file() / "inside"); }, fs::file_type::not_found},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, fs::file_type::fifo},
      {"device", [&] { fs::create_symlink("/dev/zero", file()); }, fs::file_type::symlink},
      {"at the limit", [&] { put("{}" + std::string(limit - 2, ' ')); }, fs::file_type::not_found},
      {"over the limit", [&] { put(over); }, fs::file_type::regular},
  };
  for (const auto& c : cases) {
    // remove_all does not follow links, so the link to /dev/zero from an earlier case is removed
    // and not its target.
    fs::remove_all(home());
    fs::create_directories(home());
    // An ASSERT inside one of these lambdas returns from the lambda only, so a failed mkfifo is
    // reported but the loop body goes on.
    c.make();
    // symlink_status looks at the entry itself. With status, the device case would show a
    // character device instead of the link that is expected to move.
    const auto kind = fs::symlink_status(file()).type();
    ASSERT_TRUE(set_engine("aria2").ok());
    auto loaded = load_config();
    ASSERT_TRUE(loaded.ok()) << c.label << ": " << loaded.error().text();
    EXPECT_EQ(*loaded, default_config()) << c.label;
    EXPECT_EQ(fs::symlink_status(bad()).type(), c.moved) << c.label;
    if (c.moved == fs::file_type::not_found) {
      EXPECT_EQ(fs::symlink_status(file()).type(), kind) << c.label;
    } else {
      // exists is given the symlink_status so that a link still standing here would count,
      // whatever it points to.
      EXPECT_FALSE(fs::exists(fs::symlink_status(file()))) << c.label;
    }
  }
  // Depends on the case over the limit being last in the table: its file is still at
  // config.json.bad and must have arrived whole, 4 MiB plus one byte.
  EXPECT_EQ(fs::file_size(bad()), over.size());
  (void)set_engine("inproc");
}

// Before config set or reset replaces the file: a file that does not load is
// copied aside first, and one that cannot be copied is not replaced.
TEST_F(ConfigFileTest, KeepingTheFileBeforeItIsReplaced) {
  const struct {
    std::string label;
    std::optional<std::string> bytes;  // config.json, none when absent
    bool bad_is_occupied;
    std::optional<std::string> copy;   // expected config.json.bad, none when absent
    // Each {} stands for the path of config.json and is filled in by the loop, since the temporary
    // path is known only at run time.
    std::string failure;               // empty: kept
  } cases[] = {
      {"no file", std::nullopt, false, std::nullopt, ""},
      {"a file that loads", "{\"connections\": 8}", false, std::nullopt, ""},
      {"a broken file", "{\"connections\": 8,", false, "{\"connections\": 8,", ""},
      {"an invalid record", "{\"connections\": 0}", false, "{\"connections\": 0}", ""},
      {"no room for the copy", "[", true, std::nullopt,
       "not replacing {}: {}.bad is not a regular file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home());
    fs::create_directories(home());
    if (c.bytes) put(*c.bytes);
    // The entry inside keeps the directory from being empty, so a plain remove cannot clear the
    // place for the copy.
    if (c.bad_is_occupied) fs::create_directories(bad() / "occupied");
    Status kept = keep_config_before_replacing();
    if (c.failure.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a status that is ok.
      EXPECT_TRUE(kept.ok()) << c.label << ": " << kept.error().text();
    } else {
      ASSERT_FALSE(kept.ok()) << c.label;
      std::string expected = c.failure;
      // Searches from the start after each replacement until no {} is left. The second one is
      // followed by .bad in the pattern, so filling in the same path yields the path of the copy.
      // It ends only because the path itself holds no {}.
      for (std::size_t at; (at = expected.find("{}")) != std::string::npos;) expected.replace(at, 2, file().string());
      EXPECT_EQ(kept.error().text(), "I/O error: " + expected) << c.label;
    }
    if (c.bytes) {
      // Keeping means copying here, so the original stays in place until the caller really
      // replaces it.
      EXPECT_EQ(read_file(file()), *c.bytes) << c.label;
    }
    if (c.copy) {
      EXPECT_EQ(read_file(bad()), *c.copy) << c.label;
    } else if (!c.bad_is_occupied) {
      // When the place is occupied, a directory stands there, so neither the content nor the
      // absence of a copy can be checked.
      EXPECT_FALSE(fs::exists(bad())) << c.label;
    }
  }
  // What cannot be copied is moved aside; a directory is never replaced.
  fs::remove_all(home());
  fs::create_directories(home());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // A FIFO counts as kept once it has been moved: config.json is then free and the caller may
  // write a new file there.
  ASSERT_TRUE(keep_config_before_replacing().ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
  EXPECT_EQ(fs::symlink_status(bad()).type(), fs::file_type::fifo);
  fs::remove_all(home());
  // Creating a path below config.json makes config.json itself a directory with something in it.
  fs::create_directories(file() / "inside");
  Status dir = keep_config_before_replacing();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "I/O error: " + file().string() + " is not a regular file");
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

// config.json as a symbolic link is the user's arrangement: replacing the link
// would leave the file it names with the old settings, unseen, so a change is
// refused, naming both; nothing changes. Loading reads through the link.
TEST_F(ConfigFileTest, ALinkAtTheFileIsNeverReplaced) {
  fs::create_directories(home());
  const fs::path target = dir_.path() / "dotfiles-config.json";
  // One content loads and the other breaks a rule. The refusal must be the same for both, so the
  // link has to be recognised whatever the file behind it holds.
  for (const std::string& bytes : {std::string("{\"connections\": 8}"), std::string("{\"connections\": 0}")}) {
    SCOPED_TRACE(bytes);
    // Removes the link and leaves its target. On the first pass there is nothing to remove, which
    // is not an error.
    fs::remove(file());
    fs::remove(bad());
    write_file(target, bytes);
    fs::create_symlink(target, file());
    Status kept = keep_config_before_replacing();
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().text(), "I/O error: not replacing " + file().string() + ": it is a symbolic link to " +
                                       target.string() +
                                       ", and korvel writes no file through a link; change that file, or "
                                       "remove the link");
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(read_file(target), bytes);
  }
  fs::remove(target);  // a link to nothing is refused as well
  EXPECT_FALSE(keep_config_before_replacing().ok());
  // is_symlink examines the link itself; exists would follow it and report false now that the
  // target is gone.
  EXPECT_TRUE(fs::is_symlink(file()));
}

// A link at config.json.bad is never written through: loading keeps the
// defaults without a copy, and a change that needs the copy is refused.
TEST_F(ConfigFileTest, ALinkWhereTheCopyGoesIsNotWrittenThrough) {
  // The value 0 parses but breaks a rule, so a copy is needed and the link at config.json.bad
  // comes into play. A file that loads would need no copy.
  put("{\"connections\": 0}");
  write_file(dir_.path() / "victim", "the user's own");
  fs::create_symlink(dir_.path() / "victim", bad());
  auto loaded = load_config();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, default_config());
  Status kept = keep_config_before_replacing();
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().text(),
            "I/O error: not replacing " + file().string() + ": " + bad().string() + " is a symbolic link");
  EXPECT_TRUE(fs::is_symlink(bad()));
  EXPECT_EQ(read_file(dir_.path() / "victim"), "the user's own");
  EXPECT_EQ(read_file(file()), "{\"connections\": 0}");
}

TEST_F(ConfigFileTest, NormalisedFilesLoadWithoutACopy) {
  // These inputs are adjusted on loading instead of being rejected: 99 connections are capped at
  // 16, the last of two equal keys wins, and schema_version becomes 2 even from a string. Keys are
  // case-sensitive, so Connections is an unknown key and its wrong type does not matter. The
  // nested case has 127 arrays in one object, 128 levels; brackets inside its string must not
  // count as levels, and the escaped quote must not end the string.
  struct Case {
    std::string bytes;
    std::function<void(const KRVConfig&)> check;
  };
  const Case cases[] = {
      {"{\"connections\": 99}", [](const KRVConfig& c) { EXPECT_EQ(c.connections, 16); }},
      {"{\"connections\": 8, \"connections\": 4}", [](const KRVConfig& c) { EXPECT_EQ(c.connections, 4); }},
      {"{\"schema_version\": 7}", [](const KRVConfig& c) { EXPECT_EQ(c.schema_version, 2); }},
      {"{\"schema_version\": \"x\"}", [](const KRVConfig& c) { EXPECT_EQ(c.schema_version, 2); }},
      {"{\"isp\": \"Duronto Internet\"}", [](const KRVConfig& c) { EXPECT_EQ(c.isp, "auto"); }},
      {"{\"isp\": \"duronto internet\"}", [](const KRVConfig& c) { EXPECT_EQ(c.isp, "duronto internet"); }},
      {"{\"extra\": {\"deep\": [1, 2]}, \"Connections\": \"x\"}",
       [](const KRVConfig& c) { EXPECT_EQ(c, default_config()); }},
      {" {} \r\n\t", [](const KRVConfig& c) { EXPECT_EQ(c, default_config()); }},
      {"{\"extra\": " + std::string(127, '[') + "\"[[{\\\"\"" + std::string(127, ']') + "}",
       [](const KRVConfig& c) { EXPECT_EQ(c, default_config()); }},
      {"{\"watchdog\": \"V1\", \"max_download_limit\": \" off \"}",
       [](const KRVConfig& c) {
         EXPECT_EQ(c.watchdog, "v1");
         EXPECT_FALSE(c.max_download_limit);
       }},
      {"{\"stall_timeout\": 12}", [](const KRVConfig& c) { EXPECT_EQ(c.stall_timeout, 12.0); }},
  };
  for (const Case& tc : cases) {
    put(tc.bytes);
    auto c = load_config();
    ASSERT_TRUE(c.ok()) << tc.bytes;
    tc.check(*c);
    // The adjustments exist only in the returned record; the file keeps its bytes until something
    // saves.
    EXPECT_EQ(read_file(file()), tc.bytes);
    EXPECT_FALSE(fs::exists(bad())) << tc.bytes;
  }
}

TEST_F(ConfigFileTest, LoadingAppliesTheEngineSetting) {
  // The leading space and the capitals show that the name is normalised before it reaches both the
  // record and the engine setting.
  put("{\"engine\": \" ARIA2\"}");
  auto c = load_config();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->engine, "aria2");
  EXPECT_EQ(current_engine(), "aria2");
}

TEST_F(ConfigFileTest, SavingDefaultsWritesTheExactFile) {
  ASSERT_TRUE(save_config(default_config()).ok());
  EXPECT_EQ(read_file(file()), kDefaultFile);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
  auto back = load_config();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, default_config());
}

TEST_F(ConfigFileTest, SaveRefusesInvalidRecordsAndTouchesNothing) {
  KRVConfig c = default_config();
  c.connections = 0;
  Status s = save_config(c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Outcome::usage("connections must be >= 1, got 0"));
  // The record is checked before the home directory is created, so a refused save leaves no trace
  // at all.
  EXPECT_FALSE(fs::exists(home()));
}

// save_config normalises a copy: the file gets mp3 and schema version 2 while the caller still
// holds MP3 and 9.
TEST_F(ConfigFileTest, SaveWritesNormalisedCopyAndKeepsTheCallersRecord) {
  KRVConfig c = default_config();
  c.audio_codec = "MP3";
  c.schema_version = 9;
  ASSERT_TRUE(save_config(c).ok());
  EXPECT_EQ(c.audio_codec, "MP3");
  EXPECT_EQ(c.schema_version, 9);
  const std::string text = read_file(file());
  EXPECT_NE(text.find("  \"audio_codec\": \"mp3\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"schema_version\": 2,\n"), std::string::npos);
}

// An unknown key is not carried in the record, so it survives loading, which leaves the file
// alone, but not a save, which writes the file anew from the record.
TEST_F(ConfigFileTest, ExtraKeysVanishOnTheNextSave) {
  put("{\"extra\": 1, \"connections\": 8}");
  auto c = load_config();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(read_file(file()), "{\"extra\": 1, \"connections\": 8}");
  ASSERT_TRUE(save_config(*c).ok());
  const std::string text = read_file(file());
  EXPECT_EQ(text.find("\"extra\""), std::string::npos);
  EXPECT_NE(text.find("\"connections\": 8,"), std::string::npos);
}

TEST_F(ConfigFileTest, TemporaryNamesCarryPidAndCounter) {
  std::vector<TempName> temps;
  // Takes the place of the real writer: it notes the temporary name, writes nothing and reports
  // success. Nothing is left on disk at config.json, so the checks rest on the arguments alone.
  AtomicFileWriter recorder = [&](const fs::path& target, std::string_view bytes, const TempName& temp) {
    temps.push_back(temp);
    // canonical fails on a path that does not exist, so this also shows that the home directory is
    // created before the writer is called.
    EXPECT_EQ(target, fs::canonical(home()) / "config.json");
    EXPECT_TRUE(bytes.ends_with("}\n"));
    return Status();
  };
  ASSERT_TRUE(save_config(default_config(), recorder).ok());
  ASSERT_TRUE(save_config(default_config(), recorder).ok());
  ASSERT_EQ(temps.size(), 2u);
  const std::string prefix = ".config_" + std::to_string(::getpid()) + "_";
  const std::string first = temps[0].prefix.filename().string();
  ASSERT_TRUE(first.starts_with(prefix) && first.ends_with("_")) << first;
  EXPECT_EQ(temps[0].suffix, ".tmp");
  // stoull stops at the first character that is not a digit, so 7_ gives 7. The counter belongs to
  // the process and other saves may have advanced it, hence the test reads the first value and
  // expects the next save to use n + 1.
  const auto n = std::stoull(first.substr(prefix.size()));
  EXPECT_EQ(temps[1].prefix.filename().string(), config_temp_file_name(::getpid(), n + 1));
  // The temporary has to be in the directory of its target, because a rename is atomic only within
  // one file system.
  EXPECT_EQ(temps[0].prefix.parent_path(), fs::canonical(home()));
  EXPECT_EQ(config_temp_file_name(42, 0), ".config_42_0_");
}

// A temporary is a new file under a name nobody can foresee: hard links to a
// file of the user planted at every name a counter-only scheme would use for
// this process are never written through.
TEST_F(ConfigFileTest, TemporariesAreNeverFilesThatWereThere) {
  fs::create_directories(home());
  write_file(dir_.path() / "victim", "the user's own");
  // Starts at 0 and covers 300 values, since the counter's current value in this process is not
  // known here.
  for (std::uint64_t n = 0; n < 300; ++n) {
    fs::create_hard_link(dir_.path() / "victim",
                         home() / fmt::format(".config_{}_{}.tmp", ::getpid(), n));
  }
  ASSERT_TRUE(save_config(default_config()).ok());
  EXPECT_EQ(read_file(dir_.path() / "victim"), "the user's own");
  // The 300 planted names plus the file itself: no planted link was removed or replaced.
  EXPECT_EQ(fs::hard_link_count(dir_.path() / "victim"), 301u);
  // A count of 1 means config.json is a file of its own; had a planted link been renamed into
  // place, it would share the count of 301.
  EXPECT_EQ(fs::hard_link_count(file()), 1u);
}

TEST_F(ConfigFileTest, FailedRenameLeavesNoTemporaryFile) {
  // A directory with content cannot be replaced by renaming a file over it, so the save fails at
  // its last step, after the temporary was due. The listing below then shows that the failure path
  // cleans up.
  fs::create_directories(file() / "occupied");
  Status s = save_config(default_config());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), OutcomeKind::Io);
  EXPECT_TRUE(s.error().text().starts_with("I/O error: ")) << s.error().text();
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(fs::is_directory(file() / "occupied"));
}

TEST_F(ConfigFileTest, HomeThatCannotBeCreatedIsAnIoError) {
  write_file(dir_.path() / "plain", "x");
  // Overrides the fixture's value for this test. The parent is a plain file, so creating the
  // directory fails with the system's text for ENOTDIR.
  ScopedEnv under_file("KORVEL_HOME", (dir_.path() / "plain" / "home").string());
  Status s = save_config(default_config());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), OutcomeKind::Io);
  EXPECT_EQ(s.error().text(), "I/O error: cannot create " + (dir_.path() / "plain" / "home").string() +
                                  ": Not a directory");
}

TEST_F(ConfigFileTest, UnusualValuesRoundTrip) {
  KRVConfig c = default_config();
  // The space after \x1b is needed: the letters c, a and f are hex digits and would otherwise be
  // read as part of the escape. In the file only quotes, backslashes and control characters are
  // escaped, while the accented letter and the emoji stay as UTF-8.
  c.output_dir = "dir \"q\" \\ tab\t nl\n esc\x1b caf\u00e9 \U0001F600";
  // Large enough to be written with an exponent and without .0; it must still be read back as the
  // same double.
  c.stall_timeout = 1e21;
  c.max_download_limit = "1.5G";
  c.ytdlp_player_client = "web";
  c.doh_endpoint = "https://dns.example/q";
  c.connections = 3;
  ASSERT_TRUE(save_config(c).ok());
  const std::string text = read_file(file());
  EXPECT_NE(text.find("\"output_dir\": \"dir \\\"q\\\" \\\\ tab\\t nl\\n esc\\u001b caf\u00e9 \U0001F600\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"stall_timeout\": 1e21,"), std::string::npos) << text;
  auto back = load_config();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  EXPECT_FALSE(fs::exists(bad()));
}

TEST_F(ConfigFileTest, NonFiniteStallTimeoutCannotBeSaved) {
  KRVConfig c = default_config();
  // JSON has no notation for infinity. The error kind is Failure and not Usage, which tells this
  // refusal by the serialiser apart from a broken validation rule.
  c.stall_timeout = std::numeric_limits<double>::infinity();
  Status s = save_config(c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), OutcomeKind::Failure);
  EXPECT_TRUE(s.error().text().starts_with("Could not serialize config: ")) << s.error().text();
  EXPECT_FALSE(fs::exists(file()));
}

// The reader refuses a file that is not UTF-8, so no such file is written.
TEST_F(ConfigFileTest, TextsThatAreNotUtf8AreNeverWritten) {
  // A known content to compare with afterwards: the refusal must come before the old file is
  // touched.
  put("{}\n");
  const std::pair<std::function<void(KRVConfig&)>, std::string> cases[] = {
      {[](KRVConfig& c) { c.output_dir = "D\xfcsseldorf"; }, "output_dir"},
      {[](KRVConfig& c) { c.ytdlp_player_client = "web\xc3"; }, "ytdlp_player_client"},
  };
  for (const auto& [change, key] : cases) {
    KRVConfig c = default_config();
    change(c);
    Status s = save_config(c);
    ASSERT_FALSE(s.ok()) << key;
    EXPECT_EQ(s.error(), Outcome::failure("Could not serialize config: " + key + " is not valid UTF-8"));
    EXPECT_EQ(read_file(file()), "{}\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
  }
}

// Plain decimals are used from 1e-5 up to 1e20, with .0 added to whole numbers so that they stay
// floating point when read; 1e21 and 1e-6 already take an exponent. The sign of -0.0 is kept.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already rounded to
// ...992 before the function sees it.
TEST(ConfigJsonText, NumberForm) {
  const std::pair<double, const char*> cases[] = {
      {30.0, "30.0"},        {0.0, "0.0"},          {-0.0, "-0.0"},
      {0.1, "0.1"},          {123.456, "123.456"},  {-2.5, "-2.5"},
      {1e20, "100000000000000000000.0"}, {1e21, "1e21"}, {1.5e21, "1.5e21"},
      {-2.5e300, "-2.5e300"}, {1e-5, "0.00001"},    {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},  {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e308"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(config_json_number_text(value), text) << text;
}

TEST(ConfigJsonText, StringForm) {
  EXPECT_EQ(plain_json_quote(""), "\"\"");
  EXPECT_EQ(plain_json_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(plain_json_quote("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\"");
  // The length is given because the string begins with a NUL, at which a plain literal would end.
  EXPECT_EQ(plain_json_quote(std::string("\0\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
  EXPECT_EQ(plain_json_quote("/\u00e9\u2028"), "\"/\u00e9\u2028\"");
}

}  // namespace
}  // namespace korvel
