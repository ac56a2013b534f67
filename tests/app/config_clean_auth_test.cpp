// The config, clean and auth arms.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "e2e/flock_holder.h"
#include "core/config_file.h"
#include "engine/request.h"
#include "engine/resume_seal.h"
#include "engine/state.h"
#include "events/secret_registry.h"
#include "postproc/staging_dir.h"

namespace korvel::test {
namespace {

using ConfigCommand = AppFixture;

TEST_F(ConfigCommand, ShowListsTheTwentyFourKeysInByteOrder) {
  EXPECT_EQ(run({"--json", "config"}), 0);
  EXPECT_EQ(run({"--json", "config", "show"}), 0);
  ASSERT_EQ(lines().size(), 2u);
  const nlohmann::ordered_json first = nlohmann::ordered_json::parse(lines()[0])["config"];
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 24u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(first["isp"], "TestNet");
  EXPECT_EQ(parse_line(lines()[1])["config"], parse_line(lines()[0])["config"]);
}

TEST_F(ConfigCommand, SetSavesAndEchoesTheValueAsText) {
  EXPECT_EQ(run({"--json", "config", "set", "connections", "8"}), 0);
  auto j = only_json();
  EXPECT_EQ(j["key"], "connections");
  EXPECT_EQ(j["value"], "8");
  EXPECT_EQ(app().config.connections, 8);
  auto saved = nlohmann::json::parse(read_file(home() / "config.json"));
  EXPECT_EQ(saved["connections"], 8);
}

TEST_F(ConfigCommand, SetFailuresAreUsageErrorsAndChangeNothing) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--json", "config", "set", "connections"}, "config set needs KEY VALUE"},
      {{"--json", "config", "set", "nonsense", "1"}, "Unknown configuration key: 'nonsense'"},
  };
  for (const auto& [args, message] : cases) {
    sink_->lines.clear();
    EXPECT_EQ(run(args), 2);
    EXPECT_EQ(only_json()["message"], message);
  }
  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "config", "set", "connections", "abc"}), 2);
  EXPECT_EQ(only_json()["event"], "error");
  EXPECT_EQ(app().config.connections, 16);
  EXPECT_FALSE(std::filesystem::exists(home() / "config.json"));
}

TEST_F(ConfigCommand, ResetSavesTheDefaults) {
  EXPECT_EQ(run({"--json", "config", "reset"}), 0);
  auto j = only_json();
  EXPECT_EQ(j["event"], "config_reset");
  EXPECT_EQ(j["config"]["isp"], "auto");
  EXPECT_EQ(app().config, default_config());
  EXPECT_EQ(nlohmann::json::parse(read_file(home() / "config.json"))["isp"], "auto");
}

TEST_F(ConfigCommand, ResetReportsASaveThatFails) {
  // A non-empty directory where config.json belongs cannot be replaced.
  std::filesystem::create_directories(home() / "config.json" / "keep");
  EXPECT_EQ(run({"--json", "config", "reset"}), 1);
  auto j = only_json();
  EXPECT_EQ(j["event"], "error");
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("I/O error: ")) << j.dump();
}

TEST_F(ConfigCommand, OfflineResetSavesNothingAndResetHostsTouchesNothing) {
  app().offline = true;
  EXPECT_EQ(run({"--json", "config", "reset"}), 0);
  EXPECT_FALSE(std::filesystem::exists(home() / "config.json"));
  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "config", "reset-hosts"}), 0);
  EXPECT_EQ(only_json()["cleared"], 0);
}

class CleanCommand : public AppFixture {
 protected:
  std::filesystem::path dir() { return home() / "downloads"; }
  void SetUp() override {
    std::filesystem::create_directories(dir());
    app();  // its key, in this home, seals the states written here
  }
  ResumeState state_of(const std::filesystem::path& dest) {
    ResumeState st;
    st.url = st.final_url = "http://127.0.0.1/stopped";
    st.dest = dest;
    st.size = 100;
    st.segments = {{0, 7, 100}};
    return st;
  }
  // A paused download of `name`: its part file and the state korvel wrote for it.
  void leave_paused(const std::string& name) {
    const std::filesystem::path dest = dir() / name;
    write_file(part_file_path(dest), std::string(100, 'p'));
    ASSERT_TRUE(write_resume_state(state_of(dest), resume_state_path(dest)));
  }
  // A pair an earlier version wrote: a state without a seal, naming its part
  // file by device and inode.
  void leave_unsealed(const std::string& name) {
    const std::filesystem::path dest = dir() / name;
    write_file(part_file_path(dest), std::string(100, 'p'));
    struct stat part {};
    ASSERT_EQ(::stat(part_file_path(dest).c_str(), &part), 0);
    std::string text = *serialize_resume_state(state_of(dest));
    text.insert(text.size() - 2, ",\n  \"part_file\": {\"device\": " + std::to_string(part.st_dev) +
                                     ", \"inode\": " + std::to_string(part.st_ino) + "}");
    write_file(resume_state_path(dest), text);
  }
  // A part file beside a state cut short (what a disk that lost its last
  // writes leaves): no korvel can resume it.
  void leave_cut_short(const std::string& name) {
    const std::filesystem::path dest = dir() / name;
    write_file(part_file_path(dest), std::string(100, 'p'));
    const std::string text = *serialize_resume_state(state_of(dest));
    write_file(resume_state_path(dest), text.substr(0, text.size() / 2));
  }
  std::vector<std::string> removed_sorted() {
    std::vector<std::string> removed = only_json()["removed"];
    std::sort(removed.begin(), removed.end());
    return removed;
  }
};

// clean keeps every download that can resume and removes what cannot,
// naming each: a part file without a state (alone, or beside something that
// is no state), with that file; a state without its part file; a raw
// temporary. A pair an earlier version wrote (no seal, its part file named by
// device and inode) is kept. Another tool's ".part", ".aria2" and ".ytdl"
// files, names that differ in letter case, directories and files in
// subdirectories are never touched.
TEST_F(CleanCommand, RemovesLeftoverFilesByNameOnly) {
  for (const char* name : {"a.part", "b.aria2", "c.ytdl", ".krv_raw_x.webm", "movie.mp4", "A.PART",
                           "notes.part.txt", ".part", "old.iso.krv.part", "planted.iso.krv.part",
                           "planted.iso.krv.json", "OLD.ISO.KRV.PART", "old.iso.krv.part.txt", ".krv.part",
                           "lone.iso.krv.json", ".krv.json"})
    write_file(dir() / name, "x");
  leave_paused("paused.iso");
  leave_unsealed("earlier.iso");
  std::filesystem::create_directories(dir() / "x.krv.part");
  std::filesystem::create_directories(dir() / "sub");
  write_file(dir() / "sub" / "inner.krv.part", "x");

  EXPECT_EQ(run({"--json", "clean", dir().string()}), 0);
  EXPECT_EQ(only_json()["directory"], dir().string());
  EXPECT_EQ(removed_sorted(),
            (std::vector<std::string>{".krv_raw_x.webm", "lone.iso.krv.json", "old.iso.krv.part",
                                      "planted.iso.krv.json", "planted.iso.krv.part"}));
  for (const char* kept : {"a.part", "b.aria2", "c.ytdl", "movie.mp4", "A.PART", "notes.part.txt", ".part",
                           "paused.iso.krv.part", "paused.iso.krv.json", "earlier.iso.krv.part",
                           "earlier.iso.krv.json", "OLD.ISO.KRV.PART",
                           "old.iso.krv.part.txt", ".krv.part", ".krv.json", "x.krv.part", "sub/inner.krv.part"})
    EXPECT_TRUE(std::filesystem::exists(dir() / kept)) << kept;
}

// A paused download moved or copied together (new inodes, another
// directory) is kept, and so is a pair whose well-formed state was sealed
// under another key (another home, another user) or for a part file of
// another length: clean judges no seal. (Until now the last two were
// removed: the issue reverses that.)
TEST_F(CleanCommand, KeepsAPausedDownloadWhereverItWasCopied) {
  leave_paused("paused.iso");
  const auto copy = dir() / "copy";
  std::filesystem::create_directories(copy);
  for (const char* name : {"paused.iso.krv.part", "paused.iso.krv.json"})
    std::filesystem::copy_file(dir() / name, copy / name);
  leave_paused("cut.iso");
  write_file(dir() / "cut.iso.krv.part", std::string(99, 'p'));
  leave_paused("foreign.iso");
  ResumeState st = *read_resume_state(dir() / "foreign.iso.krv.json");
  st.seal = seal_of(st, std::string(kResumeKeyBytes, 'o'));
  write_file(dir() / "foreign.iso.krv.json", *serialize_resume_state(st));

  EXPECT_EQ(run({"--json", "clean", copy.string()}), 0);
  EXPECT_TRUE(only_json()["removed"].empty());
  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "clean", dir().string()}), 0);
  EXPECT_TRUE(only_json()["removed"].empty());
  for (const auto& kept : {dir() / "paused.iso.krv.part", dir() / "paused.iso.krv.json",
                           copy / "paused.iso.krv.part", copy / "paused.iso.krv.json", dir() / "cut.iso.krv.part",
                           dir() / "cut.iso.krv.json", dir() / "foreign.iso.krv.part",
                           dir() / "foreign.iso.krv.json"})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
}

// While korvel's key cannot be used (here: readable by others) no state can
// be judged: every pair stays; what can never resume still goes.
TEST_F(CleanCommand, KeepsEveryPairWhileTheKeyCannotBeUsed) {
  leave_paused("paused.iso");
  leave_unsealed("earlier.iso");
  write_file(dir() / "old.iso.krv.part", "x");
  const auto key = home() / std::string(kResumeKeyFileName);
  ASSERT_TRUE(std::filesystem::exists(key));
  std::filesystem::resize_file(key, kResumeKeyBytes - 1);  // a loose mode would be mended
  install_resume_key_loader([this] { return resume_key_in(home() / std::string(kResumeKeyFileName)); });

  EXPECT_EQ(run({"--json", "clean", dir().string()}), 0);
  EXPECT_EQ(removed_sorted(), (std::vector<std::string>{"old.iso.krv.part"}));
  for (const char* kept : {"paused.iso.krv.part", "paused.iso.krv.json", "earlier.iso.krv.part",
                           "earlier.iso.krv.json"})
    EXPECT_TRUE(std::filesystem::exists(dir() / kept)) << kept;
}

// clean never reads or makes korvel's key: run under another home
// (KORVEL_HOME, sudo, a cron job) or after resume.key was removed, it keeps a
// paused pair, makes no key, and still removes what nothing can resume.
TEST_F(CleanCommand, KeepsPausedPairsAndMakesNoKeyUnderAnotherHome) {
  const auto own_key = home() / std::string(kResumeKeyFileName);
  const struct {
    const char* label;
    std::filesystem::path key;  // the key of the home clean runs under
  } cases[] = {{"another home", home() / "other-home" / std::string(kResumeKeyFileName)},
               {"its key removed", own_key}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    install_resume_key_loader([own_key] { return resume_key_in(own_key); });
    leave_paused("paused.iso");
    write_file(dir() / "orphan.iso.krv.part", "x");
    write_file(dir() / "lone.iso.krv.json", "x");
    std::filesystem::create_directories(c.key.parent_path());
    std::filesystem::remove(c.key);
    install_resume_key_loader([key = c.key] { return resume_key_in(key); });
    sink_->lines.clear();

    EXPECT_EQ(run({"--json", "clean", dir().string()}), 0);
    EXPECT_EQ(removed_sorted(), (std::vector<std::string>{"lone.iso.krv.json", "orphan.iso.krv.part"}));
    for (const char* kept : {"paused.iso.krv.part", "paused.iso.krv.json"})
      EXPECT_TRUE(std::filesystem::exists(dir() / kept)) << kept;
    EXPECT_FALSE(std::filesystem::exists(c.key));
  }
}

// Only regular files are removed: a FIFO or a symbolic link at a state's
// name stays, alone or beside a part file (which stays too), and so does a
// link at a raw temporary's name; nothing a link names is touched.
TEST_F(CleanCommand, LeavesWhatIsNoRegularFile) {
  write_file(dir() / "target.txt", "the user's");
  ASSERT_EQ(::mkfifo((dir() / "fifo.iso.krv.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir() / "fifo-pair.iso.krv.json").c_str(), 0600), 0);
  write_file(dir() / "fifo-pair.iso.krv.part", "x");
  for (const char* link : {"link.iso.krv.json", "link-pair.iso.krv.json", ".krv_raw_link.webm"})
    std::filesystem::create_symlink(dir() / "target.txt", dir() / link);
  std::filesystem::create_symlink(dir() / "nowhere", dir() / "dangling.iso.krv.json");
  write_file(dir() / "link-pair.iso.krv.part", "x");

  EXPECT_EQ(run({"--json", "clean", dir().string()}), 0);
  EXPECT_TRUE(only_json()["removed"].empty()) << lines()[0];
  for (const char* kept : {"fifo.iso.krv.json", "fifo-pair.iso.krv.json", "fifo-pair.iso.krv.part",
                           "link.iso.krv.json", "link-pair.iso.krv.json", "link-pair.iso.krv.part",
                           ".krv_raw_link.webm", "dangling.iso.krv.json"})
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir() / kept))) << kept;
  EXPECT_EQ(read_file(dir() / "target.txt"), "the user's");
}

// A new state a killed state write left linked beside its state
// ("NAME.krv.json.krv-{inode in hex}-{6 letters and digits}") goes and is
// named, beside a paused pair or alone, when it is the running user's and
// holds a state. One beside a part file a running download holds, one that
// holds anything else, a link and names of other forms stay.
TEST_F(CleanCommand, RemovesWhatAKilledStateWriteLeft) {
  leave_paused("paused.iso");
  leave_paused("live.iso");
  const std::string state = read_file(dir() / "paused.iso.krv.json");
  write_file(dir() / "paused.iso.krv.json.krv-1f2e-a1B2c3", state);
  write_file(dir() / "gone.iso.krv.json.krv-7-zz09zz", state);
  write_file(dir() / "live.iso.krv.json.krv-3c-abcdef", state);
  write_file(dir() / "notes.iso.krv.json.krv-4d-abcdef", "the user's notes");
  write_file(dir() / "paused.iso.krv.json.krv-1f2e-a1B2c", state);
  write_file(dir() / "paused.iso.krv.json.krv-xyz-a1B2c3", state);
  write_file(dir() / "paused.iso.krv.part.krv-1f2e-a1B2c3", state);
  std::filesystem::create_symlink(dir() / "paused.iso.krv.json", dir() / "paused.iso.krv.json.krv-99-qqqqqq");
  int status = -1;
  {
    FlockHolder holder(dir() / "live.iso.krv.part");
    status = run({"--json", "clean", dir().string()});
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(removed_sorted(),
            (std::vector<std::string>{"gone.iso.krv.json.krv-7-zz09zz", "paused.iso.krv.json.krv-1f2e-a1B2c3"}));
  for (const char* kept : {"paused.iso.krv.part", "paused.iso.krv.json", "live.iso.krv.part", "live.iso.krv.json",
                           "live.iso.krv.json.krv-3c-abcdef", "notes.iso.krv.json.krv-4d-abcdef",
                           "paused.iso.krv.json.krv-1f2e-a1B2c", "paused.iso.krv.json.krv-xyz-a1B2c3",
                           "paused.iso.krv.part.krv-1f2e-a1B2c3", "paused.iso.krv.json.krv-99-qqqqqq"})
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir() / kept))) << kept;
}

// In text mode the line lists what was removed, each name quoted, a part
// file before its state.
TEST_F(CleanCommand, TextLineListsTheRemovedNames) {
  leave_cut_short("one.iso");
  leave_cut_short("two, three");
  leave_paused("paused.bin");
  EXPECT_EQ(run({"clean", dir().string()}), 0);
  ASSERT_EQ(lines().size(), 1u);
  const std::vector<std::string> either = {
      "clean: removed \"one.iso.krv.part\", \"one.iso.krv.json\", \"two, three.krv.part\", "
      "\"two, three.krv.json\"\n",
      "clean: removed \"two, three.krv.part\", \"two, three.krv.json\", \"one.iso.krv.part\", "
      "\"one.iso.krv.json\"\n"};
  EXPECT_NE(std::find(either.begin(), either.end(), lines()[0]), either.end()) << lines()[0];
  EXPECT_TRUE(std::filesystem::exists(dir() / "paused.bin.krv.part"));
}

TEST_F(CleanCommand, LeavesAPartFileLockedByAnotherProcess) {
  const auto live = dir() / "movie.mkv.krv.part";
  leave_cut_short("movie.mkv");
  leave_cut_short("old");
  int status = -1;
  {
    FlockHolder holder(live);
    status = run({"--json", "clean", dir().string()});
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(only_json()["removed"], nlohmann::json::array({"old.krv.part", "old.krv.json"}));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(dir() / "movie.mkv.krv.json"));
}

// A part file that open() refuses (no read permission) is held by no
// transfer and goes with its state when that state cannot resume it.
// Anything but a regular file (a Unix socket, which open() refuses even to
// root) is no part file korvel wrote, whatever a state beside it says, and
// stays.
TEST_F(CleanCommand, RemovesLeftoversThatCannotBeOpened) {
  const auto socket_path = dir() / "stuck.krv.part";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(sock);
  errno = 0;
  ASSERT_LT(::open(socket_path.c_str(), O_RDONLY | O_NONBLOCK), 0);
  ASSERT_EQ(errno, ENXIO);
  leave_cut_short("unreadable");
  std::filesystem::permissions(dir() / "unreadable.krv.part", std::filesystem::perms::none);
  write_file(dir() / "stuck.krv.json", *serialize_resume_state(state_of(dir() / "stuck")));

  EXPECT_EQ(run({"--json", "clean", dir().string()}), 0);
  EXPECT_EQ(removed_sorted(), (std::vector<std::string>{"unreadable.krv.json", "unreadable.krv.part"}));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket_path)));
}

TEST_F(CleanCommand, MissingDirectoryAndOfflineGiveAnEmptyList) {
  EXPECT_EQ(run({"--json", "clean", (home() / "nope").string()}), 0);
  EXPECT_TRUE(only_json()["removed"].empty());
  write_file(dir() / "a.part", "x");
  app().offline = true;
  sink_->lines.clear();
  EXPECT_EQ(run({"clean", dir().string()}), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"clean\n"}));
  EXPECT_TRUE(std::filesystem::exists(dir() / "a.part"));
}

TEST_F(CleanCommand, WithoutOperandWorksInTheCurrentDirectory) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir());
  leave_cut_short("here");
  const int status = run({"--json", "clean"});
  std::filesystem::current_path(old);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(only_json()["directory"], ".");
  EXPECT_EQ(only_json()["removed"], nlohmann::json::array({"here.krv.part", "here.krv.json"}));
}

// A private extraction directory that no running extraction holds was left
// by a killed one: clean removes it with all it holds and names it; one an
// extraction holds stays.
TEST_F(CleanCommand, RemovesAPrivateExtractionDirectoryNothingHolds) {
  const auto left = dir() / ".krv-extract-4242-0.tmp";
  std::filesystem::create_directories(left / "sub");
  write_file(left / "sub" / "big.bin", "partial");
  auto held = StagingDir::make(std::filesystem::canonical(dir()));
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(run({"--json", "clean", dir().string()}), 0);
  EXPECT_EQ(only_json()["removed"], nlohmann::json::array({".krv-extract-4242-0.tmp"}));
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::is_directory(held->path()));
}

using AuthCommand = AppFixture;

TEST_F(AuthCommand, StatusReportsBothServicesGithubFirst) {
  ScopedEnv github("GITHUB_TOKEN", "ghp_abcdef123456");
  ScopedEnv hf("HF_TOKEN", "abc");  // three bytes do not count
  EXPECT_EQ(run({"--json", "auth"}), 0);
  EXPECT_EQ(run({"--json", "auth", "status", "foo"}), 0);
  ASSERT_EQ(lines().size(), 2u);
  const std::string expected_services =
      R"({"github": {"configured": true, "source": "env"}, "hf": {"configured": false, "source": "none"}})";
  for (const std::string& line : lines()) {
    EXPECT_NE(line.find("\"services\": " + expected_services), std::string::npos) << line;
    EXPECT_EQ(line.find("ghp_abcdef123456"), std::string::npos);
  }
}

TEST_F(AuthCommand, StatusOfOneService) {
  EXPECT_EQ(run({"--json", "auth", "status", " HF "}), 0);
  auto services = only_json()["services"];
  EXPECT_EQ(services.size(), 1u);
  EXPECT_TRUE(services.contains("hf"));
}

TEST_F(AuthCommand, SetAndRemoveNeedAServiceAndReadNothingWithout) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--json", "auth", "set", "foo"},
                                                                 {"--json", "auth", "remove"}}) {
    sink_->lines.clear();
    EXPECT_EQ(run(args), 2);
    EXPECT_EQ(only_json()["message"], "auth action needs a service: hf or github");
  }
  EXPECT_EQ(token_reads_, 0);
}

TEST_F(AuthCommand, SetRegistersTheTokenForTheRestOfTheRun) {
  token_input_ = "  tok-9f8e7d6c5b4a\r\n";
  EXPECT_EQ(run({"--json", "auth", "set", "github"}), 0);
  EXPECT_EQ(token_reads_, 1);
  auto j = only_json();
  EXPECT_EQ(j["service"], "github");
  EXPECT_EQ(j["success"], true);
  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "info", "tok-9f8e7d6c5b4a"}), 0);
  for (const std::string& line : lines()) {
    EXPECT_EQ(line.find("tok-9f8e7d6c5b4a"), std::string::npos) << line;
    EXPECT_NE(line.find("***REDACTED***"), std::string::npos) << line;
  }
}

TEST_F(AuthCommand, ShortOrEmptyTokensStillSucceed) {
  for (const std::string& input : std::vector<std::string>{"abc\r\n", "", "\xff\xfe toolong\n"}) {
    token_input_ = input;
    sink_->lines.clear();
    EXPECT_EQ(run({"auth", "set", "hf"}), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{"auth_set\n"}));
  }
  const auto secrets = registered_secrets_snapshot();
  EXPECT_EQ(std::find(secrets.begin(), secrets.end(), "abc"), secrets.end());
}

TEST_F(AuthCommand, RemoveOnlyReportsAndOfflineSetReadsNothing) {
  ScopedEnv github("GITHUB_TOKEN", "ghp_abcdef123456");
  EXPECT_EQ(run({"--json", "auth", "remove", "github"}), 0);
  EXPECT_EQ(only_json()["event"], "auth_remove");
  EXPECT_STREQ(std::getenv("GITHUB_TOKEN"), "ghp_abcdef123456");
  app().offline = true;
  EXPECT_EQ(run({"auth", "set", "hf"}), 0);
  EXPECT_EQ(token_reads_, 0);
}

}  // namespace
}  // namespace korvel::test
