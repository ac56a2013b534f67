// End-to-end runs of the korvel binary: entry and exit statuses, the word
// commands with their records, and the doctor with a PATH of small fake tools.
// Every run gets a private home (KORVEL_HOME, HOME) whose config.json fixes
// the ISP name, so nothing reaches beyond this machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <functional>

#include <nlohmann/json.hpp>

#include "flock_holder.h"
#include "postproc/archive_fixture.h"
#include "pseudo_terminal.h"
#include "run_korvel.h"
#include "support/system_path.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

// Runs the korvel binary as a separate process and checks its exit status, its two output streams
// and the files it leaves behind. A test sets up files in the fixture's temporary directory, runs
// the binary one or more times, and reads the records back as JSON lines; runs within a test pass
// state to each other only through those files. A second fixture extends the first with a
// directory of small shell scripts that serves as the whole PATH. The terminal test forks and
// execs the binary itself, because it needs a pseudo-terminal as standard input. Cases that need
// mount rights, root or setpriv are left out where those are not to be had.
extern char** environ;

namespace korvel::test {
namespace {

// gtest builds a new fixture object for each test, so the temporary directory, and with it the
// home, is never shared between tests. The two JSON helpers are static because they work only on
// the text handed to them.
class Korvel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    // "TestNet" differs from the default "auto", so a test can tell from the isp value alone
    // whether config.json was read or the defaults were used.
    write_file(home() / "config.json", R"({"isp": "TestNet"})" "\n");
  }
  // The home lies one level below the temporary directory, which leaves room beside it for
  // archives, download folders and a second home that do not mix with korvel's own state files.
  std::filesystem::path home() const { return dir_.path() / "home"; }
  // Returns a fresh copy for each call, so a test can change the environment, directory, launcher
  // or time limit of one run without touching the next.
  RunOptions options(std::string input = "") const {
    RunOptions o;
    // An entry holding nullopt stands for a variable to unset, as the loop in the terminal test
    // spells out. Without it a KORVEL_MEDIA_WORKER set in the environment of the test runner could
    // reach the binary.
    o.env = {{"KORVEL_HOME", home().string()},
             {"HOME", home().string()},
             {"PATH", kSystemPath},
             {"KORVEL_MEDIA_WORKER", std::nullopt}};
    o.input = std::move(input);
    return o;
  }
  // The short form for runs with the standard environment and empty input; a test that needs
  // anything else adjusts options() and calls run_korvel itself.
  RunResult korvel(const std::vector<std::string>& args) { return run_korvel(args, options()); }
  // Cuts the text at each newline and parses every piece, so "{}\n{}\n" moves start from 0 to 3 to
  // 6 and gives two values. A blank line or stray text makes the parser throw, which fails the
  // test. Empty output gives an empty vector.
  static std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t nl = out.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "unterminated line";
      // The expectation above does not stop the function, and an ASSERT cannot be used where a
      // value is returned. Without the break, start would become npos + 1, which wraps to 0, and
      // the same text would be read again for ever.
      if (nl == std::string::npos) break;
      lines.push_back(nlohmann::json::parse(out.substr(start, nl - start)));
      start = nl + 1;
    }
    return lines;
  }
  // For runs that must print exactly one record and nothing on standard error. Where error text is
  // expected, use json_lines instead. With no lines it returns a null value, since front() on an
  // empty vector is undefined.
  static nlohmann::json one_json(const RunResult& r) {
    auto lines = json_lines(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(r.err, "");
    return lines.empty() ? nlohmann::json() : lines.front();
  }
  // Defined further down, after ReadOnlyBind, which it uses. The return value only says whether
  // the mount could be made; failed expectations are recorded on their own.
  bool history_of_read_only_home(const std::function<void(const nlohmann::json& history)>& check);

  TempDir dir_;
};

TEST_F(Korvel, VersionAndHelp) {
  RunResult v = korvel({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "fanfetch (korvel) v1.1.0\n");
  EXPECT_EQ(v.err, "");

  // Help stays plain text even under --json: no event record is printed. It ends with its own
  // CRLF, and an extra newline added after it would show up as "\r\n\n".
  RunResult h = korvel({"--json", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(h.out.starts_with("usage: fanfetch")) << h.out.substr(0, 80);
  EXPECT_TRUE(h.out.ends_with("\r\n"));
  EXPECT_FALSE(h.out.ends_with("\r\n\n"));
  EXPECT_EQ(h.out.find("{\"event\""), std::string::npos);

  // The command word is matched whatever its case, and -h wins over the unknown option beside it.
  // The text must differ from the general help.
  RunResult t = korvel({"THROTTLE", "--bogus", "-h"});
  EXPECT_EQ(t.status, 0);
  EXPECT_NE(t.out, h.out);
  EXPECT_TRUE(t.out.ends_with("\r\n"));

  // -V is no short form of --version. As a usage error it goes to standard error with status 2, so
  // a reader of standard output gets nothing.
  RunResult bad = korvel({"-V"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("usage: fanfetch")) << bad.err;
  EXPECT_TRUE(bad.err.ends_with("\n\n"));
}

// The .bad file serves as a probe: it appears when a run has read the broken config.json, and its
// absence shows that a run ended before that.
TEST_F(Korvel, ABrokenConfigIsSetAsideOnlyWhenACommandRuns) {
  write_file(home() / "config.json", "{broken");
  EXPECT_EQ(korvel({"--no-such-option"}).status, 2);
  EXPECT_EQ(korvel({"--help"}).status, 0);
  EXPECT_EQ(korvel({"queue", "add"}).status, 2);  // a usage error inside a command: the App exists
  EXPECT_TRUE(std::filesystem::exists(home() / "config.json.bad"));
  // The check above cannot tell which of the three runs made the copy, so it is removed and the
  // unknown option is tried alone, which must not bring it back.
  std::filesystem::remove(home() / "config.json.bad");
  EXPECT_EQ(korvel({"--no-such-option"}).status, 2);
  EXPECT_FALSE(std::filesystem::exists(home() / "config.json.bad"));
  RunResult shown = korvel({"--json", "config"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(one_json(shown)["config"]["isp"], "auto");  // the defaults
  // Broken text is copied, not moved: config.json keeps its bytes while the command works with the
  // defaults. Compare the test with a FIFO, where the file itself is moved.
  EXPECT_EQ(read_file(home() / "config.json"), "{broken");
  EXPECT_EQ(read_file(home() / "config.json.bad"), "{broken");
}

// A word command refused by its words ends before the context exists: the text
// and one newline on standard error, nothing on standard output, status 2, and
// config.json (broken here, so that reading it would set it aside) untouched.
TEST_F(Korvel, WordCommandUsageErrors) {
  // The messages are compared whole, so spacing and letter case count. With no action given,
  // "brew" leaves two spaces where the action would stand; "Install" is echoed as typed, while the
  // queue and auth actions come back in lower case. 9223372036854775808 is one more than a signed
  // 64-bit integer can hold, and is refused just like "abc".
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"install"}, "  Usage: krv install <target> [--yes]\n\n"},
      {{"--json", "INFO"}, "  Usage: krv info <target>\n\n"},
      {{"hash"}, "  Usage: krv hash <file>\n\n"},
      {{"extract"}, "  Usage: krv extract <archive> \n\n"},
      {{"netprobe"}, "  Usage: krv netprobe <url> [--duration 60] [--http3-probe]\n\n"},
      {{"bench"}, "  Usage: krv bench <url> [--watchdog v1,v2,off] [--duration 60]\n\n"},
      {{"brew"}, "  Usage: krv brew  <formula>\n\n"},
      {{"brew", "Install"}, "  Usage: krv brew Install <formula>\n\n"},
      {{"pip"}, "  Usage: krv pip  <package>\n\n"},
      {{"PyPI", "Install"}, "  Usage: krv pypi Install <package>\n\n"},
      {{"history", "abc"}, "  Invalid history limit: 'abc'\n\n"},
      {{"history", "9223372036854775808"}, "  Invalid history limit: '9223372036854775808'\n\n"},
      {{"config", "it's"},
       "  Error: Unknown config action: \"it's\" (expected show, set, reset, or reset-hosts)\n\n"},
      {{"--json", "queue", "FOO"},
       "  Unknown queue action: 'foo' (expected add, list, remove, pause, resume, run, or "
       "\nlaunchd-plist)\n\n"},
      {{"auth", "Login"}, "  Unknown auth action 'login'. Use: krv auth set|status|remove\n\n"},
  };
  const std::string broken = "{broken";
  write_file(home() / "config.json", broken);
  for (const auto& c : cases) {
    // The last argument labels the case, because the first is sometimes only --json.
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    RunResult r = korvel(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // The broken file is written once before the loop and checked after each run, so the trace
    // names the first command that touches it.
    EXPECT_EQ(read_file(home() / "config.json"), broken);
    EXPECT_FALSE(std::filesystem::exists(home() / "config.json.bad"));
  }
}

TEST_F(Korvel, AnnounceOnlyCommands) {
  // No --duration or --watchdog is passed, so the 60 seconds and the "v1,v2,off" below are the
  // defaults.
  auto bench = one_json(korvel({"--json", "bench", "http://127.0.0.1:9/x"}));
  EXPECT_EQ(bench["duration_limit_sec"], 60.0);
  // The whole object is compared, so a key added to the results makes this fail too.
  EXPECT_EQ(bench["results"], nlohmann::json::parse(R"({"modes": [], "watchdog": "v1,v2,off"})"));
  // 65536 is one above the highest TCP port, 65535. The command does not fail; it announces port
  // 8000.
  EXPECT_EQ(one_json(korvel({"--json", "server", "--port", "65536"}))["port"], 8000);
  EXPECT_EQ(one_json(korvel({"--json", "profiles", "reset", "MyHost"}))["host"], "MyHost");
  RunResult resume = korvel({"resume", "a", "b"});
  EXPECT_EQ(resume.out, "result: success \u2014 a,b\n");
  RunResult tui = korvel({"tui"});
  EXPECT_EQ(tui.status, 0);
  EXPECT_EQ(tui.out, "");
  // --json is given after the command words here, and the output is still the plain text.
  RunResult throttle = korvel({"throttle", "coverage", "--json"});
  EXPECT_EQ(throttle.status, 0);
  EXPECT_EQ(throttle.out, "info\n");
}

TEST_F(Korvel, ExtractUnpacksEachArchiveKindIntoTheDestination) {
  // The initializer lists turn into an array of two objects, because nlohmann::json makes an
  // object of a list whose elements are all pairs starting with a string. The members are a file
  // in a subdirectory and a symbolic link to it at the top.
  const nlohmann::json members = {{{"name", "d/f.txt"}, {"data", "hello"}},
                                  {{"name", "l"}, {"type", "symlink"}, {"target", "d/f.txt"}}};
  for (const std::string format : {"zip", "tar", "tar.gz", "tar.xz", "tar.bz2"}) {
    SCOPED_TRACE(format);
    const std::filesystem::path archive = dir_.path() / ("a." + format);
    make_archive(archive, format, members);
    const std::filesystem::path out = dir_.path() / ("out-" + format);
    RunResult r = korvel({"--json", "extract", archive.string(), out.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto j = one_json(r);
    std::vector<std::string> keys;
    // Plain nlohmann::json keeps its keys sorted, so the order in which they were printed can only
    // be seen by parsing the same text again as ordered_json.
    const auto ordered = nlohmann::ordered_json::parse(r.out);
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "timestamp", "subcommand", "target", "success", "exit_code"}));
    EXPECT_EQ(j["subcommand"], "extract");
    EXPECT_EQ(j["target"], archive.string());
    EXPECT_EQ(j["success"], true);
    // Opening "l" follows the link, so reading "hello" shows at once that d/f.txt was unpacked and
    // that the link points to it.
    EXPECT_EQ(read_file(out / "l"), "hello");
  }
}

TEST_F(Korvel, ExtractOfA7zKeepsTheToolsOutputOffTheJsonLines) {
  const std::filesystem::path src = dir_.path() / "src";
  std::filesystem::create_directories(src);
  write_file(src / "a.txt", "A");
  // The tool runs inside src, so the member is stored as a.txt without a folder in front, and
  // "../a.7z" puts the archive next to src.
  auto made = SystemProcessRunner().run_process(CommandSpec{"/usr/bin/7zz", {"a", "../a.7z", "."}, {}, src.string()});
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  // Beside the archive when no destination is given.
  RunResult r = korvel({"--json", "extract", (dir_.path() / "a.7z").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // json_lines is used because one_json demands an empty standard error, and that is just where
  // the output of the 7z tool has to appear.
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["success"], true);
  EXPECT_NE(r.err.find("Everything is Ok"), std::string::npos) << r.err;
  // The original sits in src/a.txt, so a file at this path can only come from the extraction.
  EXPECT_EQ(read_file(dir_.path() / "a.txt"), "A");
}

TEST_F(Korvel, ExtractReportsFailuresInsideItsResultRecord) {
  const std::filesystem::path bad = dir_.path() / "bad.zip";
  // The harmless member comes first, so a check made member by member would already have written
  // "ok" when it met "../escaped". From the folder "out" that name leads to "escaped" beside it.
  make_archive(bad, "zip", {{{"name", "ok"}, {"data", "x"}}, {{"name", "../escaped"}, {"data", "x"}}});
  RunResult refused = korvel({"--json", "extract", bad.string(), (dir_.path() / "out").string()});
  EXPECT_EQ(refused.status, 1);
  auto j = one_json(refused);
  EXPECT_EQ(j["event"], "result");
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["exit_code"], 1);
  EXPECT_EQ(j["error"], "verification failed: Path traversal in archive member is forbidden: ../escaped");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escaped"));
  // is_empty throws if the path does not exist, so this asks for two things: the destination was
  // created, and not even the good member was left in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "out"));

  // A file that is no archive fails with a result record that has no error key, unlike the refused
  // archive above.
  write_file(dir_.path() / "notes.txt", "x");
  RunResult plain = korvel({"--json", "extract", (dir_.path() / "notes.txt").string()});
  EXPECT_EQ(plain.status, 1);
  j = one_json(plain);
  EXPECT_EQ(j["success"], false);
  EXPECT_FALSE(j.contains("error"));

  // The destination lies below a regular file, so the directory cannot be made. The I/O error
  // still arrives inside the one result record and not as a separate event.
  RunResult blocked = korvel({"--json", "extract", (dir_.path() / "notes.txt").string(),
                              (dir_.path() / "notes.txt" / "sub").string()});
  EXPECT_EQ(blocked.status, 1);
  j = one_json(blocked);
  EXPECT_EQ(j["event"], "result");
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("I/O error: ")) << j;

  // Without --json the same reason is printed on standard output for a person to read.
  RunResult human = korvel({"extract", bad.string()});
  EXPECT_EQ(human.status, 1);
  EXPECT_NE(human.out.find("Path traversal in archive member is forbidden: ../escaped"), std::string::npos)
      << human.out;
}

TEST_F(Korvel, ExtractRefusesTheRunThatTurnsAnEarlierLinkOutwards) {
  // Three archives into one folder: "sub" to a directory, a link through
  // "sub/..", then "sub" to the folder itself, where "sub/.." leads out.
  const std::filesystem::path out = dir_.path() / "out";
  // While sub points to real, sub/.. is the folder "out" itself and evil leads to out/x. Once sub
  // points to ".", sub/.. is the parent of "out" and evil leads to x beside it, although evil
  // itself has not changed.
  const nlohmann::json runs[] = {
      {{{"name", "real/"}, {"type", "dir"}}, {{"name", "sub"}, {"type", "symlink"}, {"target", "real"}}},
      {{{"name", "evil"}, {"type", "symlink"}, {"target", "sub/../x"}}},
      {{{"name", "sub"}, {"type", "symlink"}, {"target", "."}}},
  };
  std::vector<int> statuses;
  nlohmann::json last;
  // The order matters, because each run builds on the links the earlier ones left in the same
  // folder. The first two must succeed, or the third has nothing to turn outwards.
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    const std::filesystem::path archive = dir_.path() / ("run" + std::to_string(i) + ".tar");
    make_archive(archive, "tar", runs[i]);
    RunResult r = korvel({"--json", "extract", archive.string(), out.string()});
    statuses.push_back(r.status);
    last = one_json(r);
  }
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 1}));
  // The link named is evil, which the third archive does not contain: the check also covers links
  // that were already in the folder.
  EXPECT_EQ(last["error"], "verification failed: Symlink/hardlink escapes destination directory: evil -> sub/../x");
  // evil points to a name that does not exist, so a plain exists(), which follows links, would be
  // false even with the link still there. symlink_status looks at the link itself.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out / "evil")));
}

TEST_F(Korvel, AuthStatusAndSet) {
  RunOptions o = options();
  // One token is set and the other three variables are unset, so tokens in the environment of the
  // test runner cannot change the sources reported below.
  o.env["GITHUB_TOKEN"] = "ghp_e2eTokenValue42";
  o.env["GH_TOKEN"] = std::nullopt;
  o.env["HF_TOKEN"] = std::nullopt;
  o.env["HUGGING_FACE_HUB_TOKEN"] = std::nullopt;
  RunResult status = run_korvel({"--json", "auth", "status"}, o);
  EXPECT_EQ(status.status, 0);
  // Compared as raw text rather than parsed, which also fixes the order of the keys and the space
  // after each colon and comma. The two literals join into one string.
  EXPECT_NE(status.out.find(R"("services": {"github": {"configured": true, "source": "env"}, )"
                            R"("hf": {"configured": false, "source": "none"}})"),
            std::string::npos)
      << status.out;
  // The status names where a token comes from, and the token itself must not be printed.
  EXPECT_EQ(status.out.find("ghp_e2eTokenValue42"), std::string::npos);

  // The token is piped in as one line, with the newline ending it.
  RunOptions piped = options("hf_typedTokenValue99\n");
  RunResult set = run_korvel({"--json", "auth", "set", "hf"}, piped);
  EXPECT_EQ(set.status, 0);
  auto j = one_json(set);
  EXPECT_EQ(j["event"], "auth_set");
  EXPECT_EQ(j["service"], "hf");
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(set.out.find("hf_typedTokenValue99"), std::string::npos);

  // With no service named, the command ends with the usage status 2, and the message goes to
  // standard output, unlike the usage texts of the word commands above.
  RunResult no_service = run_korvel({"auth", "set"}, options("never read\n"));
  EXPECT_EQ(no_service.status, 2);
  EXPECT_EQ(no_service.out, "error: auth action needs a service: hf or github\n");
}

TEST_F(Korvel, HashOfAbc) {
  // Exactly three bytes with no newline at the end; one more byte would change the size and every
  // digest below.
  write_file(dir_.path() / "abc.txt", "abc");
  RunResult r = korvel({"--json", "hash", (dir_.path() / "abc.txt").string()});
  EXPECT_EQ(r.status, 0);
  auto j = one_json(r);
  // The record holds only the last part of the path, although the full path was passed.
  EXPECT_EQ(j["filename"], "abc.txt");
  EXPECT_EQ(j["size"], 3);
  EXPECT_EQ(j["hashes"], nlohmann::json::parse(R"({
    "blake2b": "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923",
    "md5": "900150983cd24fb0d6963f7d28e17f72",
    "sha1": "a9993e364706816aba3e25717850c26c9cd0d89d",
    "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    "sha512": "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"})"));
  // A file that cannot be opened is a failure of the work and not of the command line, so the
  // status is 1 and not 2.
  RunResult missing = korvel({"hash", (dir_.path() / "nope").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.starts_with("error: I/O error: ")) << missing.out;
}

TEST_F(Korvel, HistoryListsSeededRows) {
  // The store imports an older history.json (newest entry first) once when it
  // first opens.
  write_file(home() / "history.json", R"([
    {"timestamp": "2024-01-01 10:00:00", "target": "https://a.invalid/1.iso", "type": "direct",
     "filename": "1.iso", "path": "/d/1.iso", "size": 10, "duration": 1.25, "success": false},
    {"timestamp": "2024-01-02 10:00:00", "target": "https://a.invalid/2.iso", "type": "direct",
     "filename": "2.iso", "path": "/d/2.iso", "size": 20, "duration": 2.5, "success": true,
     "sha256": "aa"},
    {"timestamp": "2024-01-03 10:00:00", "target": "https://a.invalid/3.iso", "type": "direct",
     "filename": "3.iso", "path": "/d/3.iso", "size": 30, "duration": 3.0, "success": true}])");
  // The timestamps grow down the file while the file counts as newest first. Getting 1.iso and
  // 2.iso for a limit of 2 therefore shows that the position in the file decides, not the
  // timestamp.
  RunResult r = korvel({"--json", "history", "2", "--type", "direct"});
  EXPECT_EQ(r.status, 0);
  auto j = one_json(r);
  EXPECT_EQ(j["count"], 2);
  EXPECT_EQ(j["target_type"], "direct");
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["filename"], "1.iso");
  EXPECT_EQ(j["entries"][0]["success"], false);
  EXPECT_EQ(j["entries"][1]["sha256"], "aa");
  EXPECT_EQ(j["entries"][1]["timestamp"], "2024-01-02 10:00:00");
  EXPECT_EQ(korvel({"history"}).out, "history\n");
}

// An older history.json far past the import's bounds (a sparse 6 GiB file, a
// list of 200000 empty rows), or one that is a FIFO, is set aside at once
// with one line, and the history starts empty; the next run says nothing more.
TEST_F(Korvel, AnOlderHistoryPastItsBoundsIsSetAsideWithOneLine) {
  const auto legacy = home() / "history.json";
  // The files are made by functions because each one must appear only after the clean-up at the
  // top of its own loop turn, not when the table is built.
  const struct {
    std::string label;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"sparse 6 GiB",
       [&] {
         write_file(legacy, "");
         // Growing the file this way leaves a hole, so the 6442450944 bytes take up next to no
         // disk space where the file system supports sparse files. The 64-bit type is needed
         // because 6 << 30 does not fit a 32-bit int.
         std::filesystem::resize_file(legacy, std::uint64_t{6} << 30);
       },
       "larger than 16777216 bytes"},
      {"200000 rows", [&] {
         // One row plus 199999 more gives 200000 rows in 600001 bytes. That is far below the limit
         // of 16777216 bytes, so it is the number of entries that trips.
         std::string rows = "[{}";
         for (int i = 1; i < 200000; ++i) rows += ",{}";
         write_file(legacy, rows + "]");
       },
       "more than 10000 entries"},
      // A FIFO holds no history, and reading one would block.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(legacy.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The import happens only when the store first opens, so a database left by the previous case
    // would keep the new history.json from being looked at. The old .bad file goes too, so that
    // the check for it speaks for this case.
    for (const char* name : {"history.db", "history.db-wal", "history.db-shm", "history.json.bad"})
      std::filesystem::remove(home() / name);
    c.make();
    RunResult r = korvel({"--json", "history"});
    EXPECT_EQ(r.status, 0) << r.out;
    const auto lines = json_lines(r.out);
    // The error record comes first and the history record still follows, with status 0: the old
    // file is reported but does not fail the command.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["event"], "error");
    EXPECT_EQ(lines[0]["message"], legacy.string() + " not imported (" + c.why + "): set aside as " + legacy.string() +
                                       ".bad; the history starts empty");
    EXPECT_EQ(lines[1]["event"], "history");
    EXPECT_EQ(lines[1]["count"], 0);
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_TRUE(std::filesystem::exists(home() / "history.json.bad"));
    // With the file moved away and the database in place, the second run prints just the history
    // record.
    EXPECT_EQ(json_lines(korvel({"--json", "history"}).out).size(), 1u);
  }
}

// A directory bind-mounted on itself and then made read-only, for the scope.
class ReadOnlyBind {
 public:
  // Two calls are needed because Linux ignores the read-only flag while it makes a bind mount; it
  // takes effect only with a remount. Both calls need mount rights. The results are kept apart,
  // since the first can succeed and the second fail, and the mount must then still be undone.
  explicit ReadOnlyBind(std::filesystem::path dir) : dir_(std::move(dir)) {
    bound_ = ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // The remount is tried only if the bind worked. MS_BIND together with MS_REMOUNT changes this
    // one mount and leaves the underlying file system writable.
    read_only_ = bound_ && ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyBind() {
    // MNT_DETACH takes the mount out of the tree even if something still uses it, so that the
    // temporary directory behind it can be cleared afterwards.
    if (bound_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same directory a second time.
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
  bool bound() const { return bound_; }
  bool read_only() const { return read_only_; }

 private:
  std::filesystem::path dir_;
  bool bound_ = false;
  bool read_only_ = false;
};

// Runs `korvel --json history` with the home bind-mounted read-only (a
// mount this test makes): it exits 0 with one history record, given to
// `check`. False when the mount cannot be made here (no rights): the case
// is then skipped.
bool Korvel::history_of_read_only_home(const std::function<void(const nlohmann::json& history)>& check) {
  // The mount lasts until this function returns, so the caller sees the home writable again and
  // can look at what the run left there.
  ReadOnlyBind read_only(home());
  if (!read_only.bound()) return false;
  EXPECT_TRUE(read_only.read_only());
  // The failed expectation is already recorded. Returning true keeps the caller from reporting the
  // test as skipped on top of that.
  if (!read_only.read_only()) return true;
  RunResult r = korvel({"--json", "history"});
  EXPECT_EQ(r.status, 0) << r.out;
  const auto j = one_json(r);
  EXPECT_EQ(j["event"], "history");
  check(j);
  return true;
}

// Reading the history needs nothing written: on a home mounted read-only
// history lists the rows there.
TEST_F(Korvel, HistoryReadsAReadOnlyHome) {
  // Only a target and a file name are given; the import accepts a row without the other fields.
  write_file(home() / "history.json", R"([{"target": "https://a.invalid/1.iso", "filename": "1.iso"}])");
  // This run, while the home is still writable, imports the row into the database. Without it the
  // read-only run would have to do the import itself.
  ASSERT_EQ(korvel({"--json", "history"}).status, 0);
  const bool mounted = history_of_read_only_home([](const nlohmann::json& j) {
    // ASSERT returns from the lambda only, which is enough here: it keeps the next line from
    // indexing an empty list.
    ASSERT_EQ(j["count"], 1);
    EXPECT_EQ(j["entries"][0]["filename"], "1.iso");
  });
  // The skip has to stand in the test body, because the macro returns from the function it is in,
  // and the helper returns a bool.
  if (!mounted) GTEST_SKIP() << "cannot bind-mount";
}

// A read-only home that holds no history at all: the history is empty, not
// a failure to make the database.
TEST_F(Korvel, HistoryOfAReadOnlyHomeWithoutOneIsEmpty) {
  const bool mounted = history_of_read_only_home([](const nlohmann::json& j) { EXPECT_EQ(j["count"], 0); });
  if (!mounted) GTEST_SKIP() << "cannot bind-mount";
  // The mount is gone by now, so this looks at the real directory and shows that the run made no
  // database in it.
  EXPECT_FALSE(std::filesystem::exists(home() / "history.db"));
}

TEST_F(Korvel, QueueSequence) {
  // Names under .invalid are reserved and never resolve, so no job here can reach a real server.
  // The first job gets priority 1 and the second 5, so that the expected order is the reverse of
  // the order of adding.
  const auto added1 = one_json(korvel({"--json", "queue", "add", "http://q.invalid/1", "--priority", "1"}));
  const auto added2 = one_json(korvel({"--json", "queue", "add", "http://q.invalid/2", "--priority", "5"}));
  ASSERT_TRUE(added1["job_id"].is_number_integer());
  const std::int64_t id1 = added1["job_id"], id2 = added2["job_id"];
  EXPECT_NE(id1, id2);

  auto listed = one_json(korvel({"--json", "queue", "list"}));
  ASSERT_EQ(listed["jobs"].size(), 2u);
  // The higher number goes first: priority 5 is listed ahead of priority 1, although it was added
  // later.
  EXPECT_EQ(listed["jobs"][0]["id"], id2);

  // Pausing the first job splits the work over two runs: the first run may take only the second
  // job, and the first job follows once it is resumed.
  EXPECT_EQ(one_json(korvel({"--json", "queue", "pause", std::to_string(id1)}))["paused"], 1);
  auto run1 = json_lines(korvel({"--json", "queue", "run"}).out);
  ASSERT_EQ(run1.size(), 1u);  // the paused job is not run
  EXPECT_EQ(run1[0]["job_id"], id2);
  EXPECT_EQ(one_json(korvel({"--json", "queue", "resume", std::to_string(id1)}))["resumed"], 1);
  auto run2 = json_lines(korvel({"--json", "queue", "run"}).out);
  ASSERT_EQ(run2.size(), 1u);
  EXPECT_EQ(run2[0]["job_id"], id1);

  // "queue" without an action does the same as "queue list".
  listed = one_json(korvel({"--json", "queue"}));
  for (const auto& job : listed["jobs"]) EXPECT_EQ(job["status"], "completed");
  // Finished jobs stay in the queue until they are removed, so both are counted here.
  EXPECT_EQ(one_json(korvel({"--json", "queue", "remove", "--all"}))["removed"], 2);
  EXPECT_TRUE(one_json(korvel({"--json", "queue", "list"}))["jobs"].empty());
}

// Runs the sqlite3 shell on `db` with one statement; false when it cannot.
bool sqlite3_shell(const std::filesystem::path& db, const std::string& sql) {
  // posix_spawnp wants writable char pointers, so the arguments are copied into local strings.
  // These must live until the call is over.
  std::string db_text = db.string(), sql_text = sql, name = "sqlite3";
  char* argv[] = {name.data(), db_text.data(), sql_text.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns an error number and does not set errno, so anything but 0 means that no
  // child was started.
  if (::posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // The order within the condition matters: waitpid fills in status, and only then may the two
  // macros read it. A shell that starts but rejects the statement exits with a non-zero status and
  // also gives false.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A history.db or history.json the store cannot use is reported by every command
// that reads it (exit 1, an error naming what is wrong), never answered with an
// empty list or a hang.
TEST_F(Korvel, StoreCommandsReportStateFilesTheyCannotUse) {
  const std::filesystem::path db = home() / "history.db";
  const std::filesystem::path legacy = home() / "history.json";
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: the case cannot be set up here
    std::string message;         // the whole message, or its start when not `exact`
    bool exact;
    std::vector<std::vector<std::string>> commands;
  };
  // Two commands that read the store and one that writes to it. --json always comes first, so
  // args[1] is the command word that the trace below prints.
  const std::vector<std::vector<std::string>> all = {
      {"--json", "history"}, {"--json", "queue", "list"}, {"--json", "queue", "add", "http://x.invalid/"}};
  const Case cases[] = {
      {"FIFO database", [&] { return ::mkfifo(db.c_str(), 0600) == 0; },
       db.string() + " is not a regular file", true, all},
      {"directory database", [&] { return std::filesystem::create_directory(db); },
       db.string() + " is a directory, not a database file", true, all},
      {"directory at the WAL", [&] { return std::filesystem::create_directory(db.string() + "-wal"); },
       db.string() + "-wal is not a regular file", true, all},
      {"directory at the shared-memory index", [&] { return std::filesystem::create_directory(db.string() + "-shm"); },
       db.string() + "-shm is not a regular file", true, all},
      {"malformed queue row",
       [&] {
         // The add creates the table and one row. SQLite lets ordinary tables hold text in a
         // numeric column, so the UPDATE succeeds and the trouble shows only when the row is read
         // back. The rest of that message is not fixed here, so only its start is compared.
         return korvel({"queue", "add", "http://x.invalid/"}).status == 0 &&
                sqlite3_shell(db, "UPDATE queue_jobs SET priority = 'high';");
       },
       "sqlite error: ", false, {{"--json", "queue", "list"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases leave a directory where the next one needs a file or nothing at all. remove_all
    // clears both kinds and is silent about names that do not exist.
    for (const char* name : {"history.db", "history.db-wal", "history.db-shm", "history.json"})
      std::filesystem::remove_all(home() / name);
    // A case that cannot be set up counts as a failure, but the loop goes on, so the remaining
    // cases still run.
    if (!c.make()) {
      ADD_FAILURE() << "cannot set up (is the sqlite3 shell installed?)";
      continue;
    }
    for (const auto& args : c.commands) {
      RunResult r = korvel(args);
      EXPECT_EQ(r.status, 1) << args[1];
      const auto j = one_json(r);
      EXPECT_EQ(j["event"], "error");
      // value() gives an empty string when the record has no message, so the comparison fails with
      // a readable text instead of an exception.
      const std::string message = j.value("message", "");
      if (c.exact) {
        EXPECT_EQ(message, c.message);
      } else {
        EXPECT_TRUE(message.starts_with(c.message)) << message;
      }
    }
  }
}

TEST_F(Korvel, ConfigShowSetReset) {
  auto shown = one_json(korvel({"--json", "config", "show"}));
  // The number of settings is fixed here, so adding or removing one means changing this line.
  EXPECT_EQ(shown["config"].size(), 24u);
  EXPECT_EQ(shown["config"]["isp"], "TestNet");

  RunResult set = korvel({"--json", "config", "set", "connections", "8"});
  EXPECT_EQ(set.status, 0);
  // The record echoes the value as the text that was typed, while config.json, read on the next
  // line, holds the number 8.
  EXPECT_EQ(one_json(set)["value"], "8");
  EXPECT_EQ(nlohmann::json::parse(read_file(home() / "config.json"))["connections"], 8);
  EXPECT_EQ(one_json(korvel({"--json", "config"}))["config"]["connections"], 8);

  // "abc" is not a number, which is a usage error. Without --json the message goes to standard
  // output and standard error stays empty.
  RunResult bad = korvel({"config", "set", "connections", "abc"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.starts_with("error: ")) << bad.out;
  EXPECT_EQ(bad.err, "");

  auto reset = one_json(korvel({"--json", "config", "reset"}));
  EXPECT_EQ(reset["event"], "config_reset");
  EXPECT_EQ(reset["config"]["connections"], 16);
  // The defaults are written to the file, not just shown. The isp goes back to "auto" too,
  // although only connections had been set, so the reset covers the whole configuration.
  const auto saved = nlohmann::json::parse(read_file(home() / "config.json"));
  EXPECT_EQ(saved["connections"], 16);
  EXPECT_EQ(saved["isp"], "auto");
}

// config.json is UTF-8: a value that is not is a usage error, and the file
// the next start reads is the one that was there.
TEST_F(Korvel, ConfigSetRefusesAValueThatIsNotUtf8) {
  const std::string before = read_file(home() / "config.json");
  // The byte 0xFC is "ü" in Latin-1 and can never occur in UTF-8. The escape ends before the "s",
  // because that letter is no hexadecimal digit.
  RunResult r = korvel({"--json", "config", "set", "output_dir", "D\xfcsseldorf"});
  EXPECT_EQ(r.status, 2);
  // The three escaped bytes are U+FFFD, the replacement character. The record itself has to be
  // valid UTF-8, so the bad byte cannot be repeated in it as it was.
  EXPECT_EQ(one_json(r)["message"], "Invalid value for output_dir: 'D\xEF\xBF\xBDsseldorf' is not valid UTF-8");
  EXPECT_EQ(read_file(home() / "config.json"), before);
  EXPECT_EQ(one_json(korvel({"--json", "config"}))["config"]["isp"], "TestNet");
  EXPECT_FALSE(std::filesystem::exists(home() / "config.json.bad"));
}

// Something where config.json belongs that is no regular file, or a file far
// longer than any configuration, never stops a command: it is moved aside to
// config.json.bad unread (a FIFO would hang each start, a device be read until
// memory runs out) and the command runs on the defaults.
TEST_F(Korvel, AConfigThatIsNoRegularFileOrFarTooLongIsSetAsideAndTheDefaultsUsed) {
  const auto config = home() / "config.json";
  const auto bad = home() / "config.json.bad";
  // A link to /dev/zero supplies an endless device without the rights that making a device node
  // needs. The long file is "{}" followed by 5 << 20, that is 5242880, spaces, which is still
  // valid JSON, so only its length can be the reason for refusing it.
  const struct {
    std::string label;
    std::function<void()> make;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }},
      {"device", [&] { std::filesystem::create_symlink("/dev/zero", config); }},
      {"5 MiB", [&] { write_file(config, "{}" + std::string(5 << 20, ' ')); }},
  };
  RunOptions o = options();
  // Bounds each run, because a binary that opened the FIFO or read the device to its end would
  // never finish.
  o.time_limit = std::chrono::seconds(60);
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "config"}, std::vector<std::string>{"--json", "history"}}) {
      SCOPED_TRACE(c.label + " " + args.back());
      // remove takes away the link itself and not the device it names.
      std::filesystem::remove(config);
      std::filesystem::remove(bad);
      c.make();
      // Taken before the run and without following links, so that the last check can compare: .bad
      // must be a FIFO, a link or a regular file just as the original was, which holds only if it
      // was moved.
      const auto kind = std::filesystem::symlink_status(config).type();
      RunResult r = run_korvel(args, o);
      EXPECT_EQ(r.status, 0) << r.out;
      const auto j = one_json(r);
      // The event has the same name as the command word, so the last argument serves as the
      // expected value for both commands.
      EXPECT_EQ(j["event"], args.back());
      if (args.back() == "config") {
        EXPECT_EQ(j["config"]["isp"], "auto");
      }
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(config)));
      EXPECT_EQ(std::filesystem::symlink_status(bad).type(), kind);
    }
  }
}

// config set never replaces a symbolic link at config.json (that would leave
// the file it names with the old settings): it refuses, naming the link and
// its target, and both stay as they were.
TEST_F(Korvel, ConfigSetRefusesALinkedConfig) {
  const auto config = home() / "config.json";
  const auto target = dir_.path() / "dotfiles" / "korvel.json";
  std::filesystem::create_directories(target.parent_path());
  // A rename fails across file systems; both paths lie in the same temporary directory. The
  // settings written in SetUp move along, which is why "TestNet" can still be read through the
  // link at the end.
  std::filesystem::rename(config, target);
  const std::string before = read_file(target);
  std::filesystem::create_symlink(target, config);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "config", "set", "connections", "8"},
                                               std::vector<std::string>{"--json", "config", "reset"}}) {
    RunResult r = korvel(args);
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_EQ(one_json(r)["message"], "I/O error: not replacing " + config.string() + ": it is a symbolic link to " +
                                          target.string() +
                                          ", and korvel writes no file through a link; change that file, or "
                                          "remove the link")
        << args[2];
    // Both halves are needed: the link must not have become a regular file, and the text behind it
    // must not have changed.
    EXPECT_TRUE(std::filesystem::is_symlink(config));
    EXPECT_EQ(read_file(target), before);
  }
  EXPECT_EQ(one_json(korvel({"--json", "config"}))["config"]["isp"], "TestNet");  // read through the link
}

// A config.json its user cannot read is not replaced by defaults: set and
// reset refuse, naming the file and why it could not be set aside; other
// commands run on the defaults. The binary runs as an unprivileged user (root
// reads any file).
TEST_F(Korvel, AnUnreadableConfigIsNotReplacedBySetOrReset) {
  RunOptions o = options();
  // Root ignores file permissions, so mode 0 would prove nothing. setpriv starts the binary as
  // user and group 65534 and drops the extra groups.
  if (::geteuid() == 0) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
    o.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The directories change hands too. Otherwise the other user might be unable to enter them or
    // to write there, and the command would fail for a different reason.
    for (const auto& p : {dir_.path(), home(), home() / "config.json"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    // A trial run: the binary may lie in a directory which that user cannot enter, and then the
    // test can say nothing.
    if (run_korvel({"--version"}, o).status != 0) GTEST_SKIP() << "the binary cannot run as user 65534";
  }
  const auto config = home() / "config.json";
  // Read before the mode is taken away, since a test not running as root could not open the file
  // afterwards.
  const std::string before = read_file(config);
  ASSERT_EQ(::chmod(config.c_str(), 0), 0);
  // Saving a copy as .bad comes before the replacement, and the copy needs read permission. When
  // it fails, the command gives up rather than lose the settings.
  const std::string message = "I/O error: not replacing " + config.string() + ": it could not be copied to " +
                              config.string() + ".bad (Permission denied)";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "config", "set", "connections", "8"},
                                               std::vector<std::string>{"--json", "config", "reset"}}) {
    RunResult r = run_korvel(args, o);
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_EQ(one_json(r)["message"], message) << args[2];
  }
  RunResult shown = run_korvel({"--json", "config"}, o);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(one_json(shown)["config"]["isp"], "auto");
  // A file written anew would have other permissions, so mode 0 shows that the original is still
  // in place.
  EXPECT_EQ(std::filesystem::status(config).permissions(), std::filesystem::perms::none);
  EXPECT_FALSE(std::filesystem::exists(home() / "config.json.bad"));
  // Makes the file readable again for the comparison of its contents below.
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  EXPECT_EQ(read_file(config), before);
}

TEST_F(Korvel, CleanLeavesALockedPartFileAlone) {
  const auto d = dir_.path() / "dl";
  // A directory whose name ends in .part: it must be kept just like the part files of other
  // programs.
  std::filesystem::create_directories(d / "x.part");
  // Of these names only .krv_raw_ files and those ending in .krv.part or .krv.json are korvel's
  // own. The others are near misses, differing in case, in extension or in what follows ".part".
  for (const char* name : {"a.part", "b.aria2", "c.ytdl", ".krv_raw_x.webm", "movie.mp4", "A.PART",
                           "notes.part.txt", "live.iso.krv.part", "gone.iso.krv.part",
                           "planted.iso.krv.part", "planted.iso.krv.json"})
    write_file(d / name, "x");
  // The state files of two stopped downloads cut short (a disk that lost its
  // last writes): nothing can resume them.
  for (const std::string name : {"live.iso", "gone.iso"}) {
    // The text breaks off in the middle of a key, so it does not parse as JSON.
    write_file(d / (name + ".krv.json"),
               "{\"version\": 1, \"url\": \"http://127.0.0.1/" + name + "\", \"final_url\": \"http://127.0.0.1/" +
                   name + "\", \"dest\": \"" + (d / name).string() + "\", \"size\": 100, \"segm");
  }
  // A running download holds an exclusive flock on its part file.
  RunResult r;
  {
    // The lock lasts until the end of this block, so it covers just this one run. The result is
    // declared outside the block in order to outlive it.
    FlockHolder holder(d / "live.iso.krv.part");
    r = korvel({"--json", "clean", d.string()});
  }
  EXPECT_EQ(r.status, 0);
  auto j = one_json(r);
  std::vector<std::string> removed = j["removed"];
  // Sorted because the test does not depend on the order in which the files were removed.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".krv_raw_x.webm", "gone.iso.krv.json", "gone.iso.krv.part",
                                               "planted.iso.krv.json", "planted.iso.krv.part"}));
  // The lock on live.iso.krv.part also protects live.iso.krv.json, whose contents alone would not
  // have saved it: the same cut-short state of gone.iso was removed.
  for (const char* kept : {"a.part", "b.aria2", "c.ytdl", "movie.mp4", "A.PART", "notes.part.txt", "x.part",
                           "live.iso.krv.part", "live.iso.krv.json"})
    EXPECT_TRUE(std::filesystem::exists(d / kept)) << kept;

  // With no folder named, clean works in the current directory. The lock is released by now, so
  // the pair that was kept before goes, and the output names nothing else.
  RunOptions in_dir = options();
  in_dir.cwd = d.string();
  RunResult here = run_korvel({"clean"}, in_dir);
  EXPECT_EQ(here.out, "clean: removed \"live.iso.krv.part\", \"live.iso.krv.json\"\n");
  EXPECT_FALSE(std::filesystem::exists(d / "live.iso.krv.part"));  // no longer held
}

// clean keeps a paused pair whoever runs it: under another home (KORVEL_HOME,
// sudo's own, a cron job's), in a home that has no key, and as another user
// in a shared directory (mode 0777) holding root's pairs, whose files that
// user cannot read. The pairs: one sealed under a key no home here holds, one
// an earlier version wrote (no seal, its part file named by device and
// inode). It makes no key; an orphan part file and a state without its part
// file go, named.
TEST_F(Korvel, CleanKeepsPausedPairsWhoeverRunsIt) {
  const auto d = dir_.path() / "shared";
  const auto other = dir_.path() / "other-home";
  std::filesystem::create_directories(d);
  std::filesystem::create_directories(other);
  // Set explicitly, because the mode of a newly created directory is narrowed by the umask.
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  const std::vector<std::string> pair_files = {"sealed.iso.krv.part", "sealed.iso.krv.json", "earlier.iso.krv.part",
                                               "earlier.iso.krv.json"};
  for (const std::string name : {"sealed.iso", "earlier.iso"}) {
    const auto part = d / (name + ".krv.part");
    write_file(part, std::string(100, 'p'));
    struct stat st {};
    // The device and inode written into the state must be those of the part file just created, so
    // they can be read only after it exists.
    ASSERT_EQ(::stat(part.c_str(), &st), 0);
    // The sealed state gets 64 hexadecimal digits, the length of a SHA-256 value; the other one
    // names its part file instead of carrying a seal.
    const std::string tail = name == "sealed.iso" ? ", \"seal\": \"hmac-sha256:" + std::string(64, 'a') + "\"}"
                                                  : ", \"part_file\": {\"device\": " + std::to_string(st.st_dev) +
                                                        ", \"inode\": " + std::to_string(st.st_ino) + "}}";
    // The figures agree with each other: the part file has 100 bytes, the size and the end of the
    // segment are 100, and the cursor at 7 lies between 0 and 100. Neither pair can be taken for
    // damaged because of its numbers.
    write_file(d / (name + ".krv.json"),
               "{\"version\": 1, \"url\": \"http://127.0.0.1/" + name + "\", \"final_url\": \"http://127.0.0.1/" +
                   name + "\", \"dest\": \"" + (d / name).string() +
                   "\", \"size\": 100, \"validators\": {\"etag\": null, \"etag_host\": null, \"last_modified\": null}, "
                   "\"segments\": [{\"start\": 0, \"cursor\": 7, \"end\": 100}], \"content_type\": null, "
                   "\"checksum\": null" + tail);
  }
  for (const auto& name : pair_files) ASSERT_EQ(::chmod((d / name).c_str(), 0600), 0);

  RunOptions other_home = options();
  other_home.env["KORVEL_HOME"] = other.string();
  other_home.env["HOME"] = other.string();
  // Copied from other_home after its two variables are set, so this case differs from the first
  // only in the user.
  RunOptions as_nobody = other_home;
  as_nobody.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const struct {
    const char* label;
    RunOptions options;
    std::filesystem::path key;  // that no run may make
  } cases[] = {{"another home", other_home, other / "resume.key"},
               {"a home without its key", options(), home() / "resume.key"},
               {"another user", as_nobody, other / "resume.key"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.options.launcher.empty()) {
      // Changing owners and switching users both need root. Only this case is left out, while the
      // other two have already run.
      if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) continue;
      // This is the last case, so the change of owner cannot disturb another one. The shared
      // directory keeps its owner and is open to the other user through its mode.
      for (const auto& p : {dir_.path(), other}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      if (run_korvel({"--version"}, c.options).status != 0) continue;
    }
    // Written again for each case, because the clean run before it has removed them.
    write_file(d / "orphan.iso.krv.part", "no state was ever written for me");
    write_file(d / "lone.iso.krv.json", "{}");
    if (!c.options.launcher.empty()) {
      // Only these two files go to the other user; the two pairs stay with their owner and at mode
      // 0600.
      for (const char* name : {"orphan.iso.krv.part", "lone.iso.krv.json"})
        ASSERT_EQ(::chown((d / name).c_str(), 65534, 65534), 0);
    }
    RunResult r = run_korvel({"--json", "clean", d.string()}, c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> removed = one_json(r)["removed"];
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"lone.iso.krv.json", "orphan.iso.krv.part"}));
    for (const auto& name : pair_files) EXPECT_TRUE(std::filesystem::exists(d / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(c.key));
  }
}

TEST_F(Korvel, InfoInJsonAndTextWithSecretsMasked) {
  RunOptions o = options();
  // The same value stands in the environment and in the query of the URL, so the output can leak
  // it through the address as well.
  o.env["HF_TOKEN"] = "hf_e2eSecretValue77";
  const std::string target = "https://example.com/models/w.gguf?token=hf_e2eSecretValue77";
  RunResult j = run_korvel({"--json", "info", target}, o);
  EXPECT_EQ(j.status, 0);
  auto lines = json_lines(j.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "target_classified");
  EXPECT_EQ(lines[0]["target_type"], "direct");
  // The hint is the last part of the path without the query, which also keeps the token out of the
  // file name.
  EXPECT_EQ(lines[0]["filename_hint"], "w.gguf");
  EXPECT_EQ(lines[1]["properties"]["Classification"], "DIRECT");
  EXPECT_EQ(j.out.find("hf_e2eSecretValue77"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("***REDACTED***"), std::string::npos);

  RunResult t = run_korvel({"info", "magnet:?xt=urn:btih:abc"}, o);
  EXPECT_EQ(t.out, "target: magnet:?xt=urn:btih:abc (torrent)\ninfo\n");
}

TEST_F(Korvel, NetprobeAgainstALoopbackServer) {
  // One route serves 64 bytes and supports ranges, the other only answers 404. Both are on the
  // loopback interface.
  TestServer server(nlohmann::json::parse(
      R"({"routes": {"/ok": {"body_size": 64, "ranges": true}, "/gone": {"status": 404}}})"));
  RunResult ok = korvel({"--json", "netprobe", server.url("/ok"), "--duration", "5"});
  EXPECT_EQ(ok.status, 0);
  auto j = one_json(ok);
  EXPECT_EQ(j["verdict"], "pass");
  EXPECT_EQ(j["supports_range"], true);
  EXPECT_EQ(j["http3_detail"], "status=200");
  EXPECT_EQ(j["host"], "127.0.0.1");

  RunResult gone = korvel({"--json", "netprobe", server.url("/gone")});
  // An HTTP error status is a finding of the probe and not a failure of the command, so the exit
  // status stays 0.
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(one_json(gone)["http3_detail"], "status=404");
  EXPECT_EQ(korvel({"netprobe", server.url("/gone")}).out, "netprobe\n");
}

class KorvelDoctor : public Korvel {
 protected:
  void SetUp() override {
    // gtest calls only the SetUp of the most derived class, so the home and its config.json have
    // to be set up from here.
    Korvel::SetUp();
    std::filesystem::create_directories(bin());
    // PATH will hold nothing but this directory, so a tool without a script here is not found.
    // "which" is linked in so that it can still be found by name.
    std::filesystem::create_symlink("/usr/bin/which", bin() / "which");
    script("node", "echo v20.11.1");
    script("npm", "echo 10.2.4");
    // Answers only to --version; with other arguments the test in brackets fails, and so does the
    // script. The doctor reports this tool under yt-dlp.
    script("reelgrab", "[ \"$1\" = --version ] && echo 2020.01.02-zq");
  }
  std::filesystem::path bin() const { return dir_.path() / "fakebin"; }
  // The interpreter is named by its full path, so the scripts start although PATH has no shell.
  // They need the executable mode set below to be found as programs.
  void script(const std::string& name, const std::string& body) {
    write_file(bin() / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((bin() / name).c_str(), 0755);
  }
  RunOptions doctor_options() const {
    RunOptions o = options();
    // Replaces the system PATH, so that the tools installed on this machine do not show up in the
    // report.
    o.env["PATH"] = bin().string();
    o.env["GITHUB_TOKEN"] = "ghp_doctorToken1";
    o.env["GH_TOKEN"] = std::nullopt;
    o.env["HF_TOKEN"] = std::nullopt;
    o.env["HUGGING_FACE_HUB_TOKEN"] = std::nullopt;
    return o;
  }
};

TEST_F(KorvelDoctor, TextReport) {
  RunResult r = run_korvel({"doctor"}, doctor_options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Labels are padded to 18 columns, the same width as the dashes: "binary" is followed by 12
  // spaces and "js runtime" by 8.
  const std::string dashes(18, '-');
  EXPECT_TRUE(r.out.starts_with("korVEL doctor\n" + dashes + "\nbinary            1.1.0\n")) << r.out;
  EXPECT_NE(r.out.find("yt-dlp            2020.01.02-zq\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("node              v20.11.1\n"), std::string::npos);
  EXPECT_NE(r.out.find("deno              not found\n"), std::string::npos);
  EXPECT_NE(r.out.find("js runtime        node (" + (bin() / "node").string() + ")\n"), std::string::npos);
  EXPECT_NE(r.out.find("hf                none\ngithub            env\n"), std::string::npos);
  // Only the token for hf is recommended, since the one for github is set. Matching the end of the
  // text shows that no other fix follows.
  EXPECT_TRUE(r.out.ends_with("fixes\n" + dashes +
                              "\nrecommended       korvel auth set hf  # or: export HF_TOKEN=<token>\n\n"))
      << r.out;
}

TEST_F(KorvelDoctor, JsonLines) {
  RunResult r = run_korvel({"--json", "diagnose"}, doctor_options());
  EXPECT_EQ(r.status, 0);
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "doctor");
  EXPECT_EQ(lines[1]["event"], "diagnose");
  const auto& d = lines[0];
  EXPECT_EQ(d["ytdlp"]["version"], "2020.01.02-zq");
  EXPECT_EQ(d["ytdlp"]["outdated"], true);
  // The version begins with a date, from which the age is counted. It grows with the clock, so
  // only a lower bound can be checked.
  EXPECT_GT(d["ytdlp"]["age_days"].get<std::int64_t>(), 1000);
  EXPECT_EQ(d["ytdlp"]["path"], (bin() / "reelgrab").string());
  EXPECT_EQ(d["npm"]["version"], "10.2.4");
  EXPECT_EQ(d["npm"]["path"], (bin() / "npm").string());
  // The script prints the number without a "v"; the detail line adds it.
  EXPECT_EQ(d["core_tools"]["npm (Node Package Manager)"]["detail"],
            "v10.2.4 (" + (bin() / "npm").string() + ")");
  EXPECT_EQ(d["core_tools"]["ffmpeg (AV Transcoder)"]["status"], "optional_missing");
  EXPECT_EQ(d["auth"]["github"]["source"], "env");
  EXPECT_EQ(d["fixes"], nlohmann::json::array({"korvel auth set hf  # or: export HF_TOKEN=<token>"}));
  EXPECT_EQ(r.out.find("ghp_doctorToken1"), std::string::npos);
}

// A tool that never ends is killed at its time limit and named among the
// fixes, together with what it started; one that writes without end is cut
// off after its first bytes. Either counts as not found, and the doctor ends.
TEST_F(KorvelDoctor, ToolsThatHangOrWriteWithoutEndAreBounded) {
  const auto pid_file = dir_.path() / "sleeper.pid";
  // The script starts a child of its own, notes the child's process id and waits for it, so
  // killing the script alone would leave the sleep running. The full path is needed because PATH
  // holds only the fake tools.
  script("ffmpeg", "/bin/sleep 600 &\necho $! > " + pid_file.string() + "\nwait");
  // exec replaces the shell, so the process the doctor started is itself the one that writes the
  // same line for ever.
  script("deno", "exec /usr/bin/yes 1.46.3");
  RunOptions o = doctor_options();
  o.time_limit = std::chrono::seconds(90);
  RunResult r = run_korvel({"doctor"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("ffmpeg            not found\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("deno              not found\n"), std::string::npos) << r.out;
  // deno is still named as the runtime, although no version could be read from it.
  EXPECT_NE(r.out.find("js runtime        deno (" + (bin() / "deno").string() + ")\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("recommended       'ffmpeg -version' did not answer within 10 s; check that program\n\n"))
      << r.out;
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  // stoi stops at the newline that echo wrote after the number.
  const pid_t sleeper = std::stoi(read_file(pid_file));
  bool gone = false;
  // A killed process need not be gone at once, so the check is repeated up to 200 times, 10 ms
  // apart, about 2 seconds in all.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid_text, comm, state;
    stat >> pid_text >> comm >> state;
    // The fields read are the process id, the name in parentheses and the state. If the process is
    // gone, the file does not open and state stays empty; "Z" means it has ended but has not been
    // collected by its parent yet.
    gone = state.empty() || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the tool's own child outlived the doctor";
}

// Writing to a closed stream must end in an ordinary exit status. Both a record and the plain
// version text are tried.
TEST_F(Korvel, AClosedStdoutIsAnErrorNotASignal) {
  RunOptions o = options();
  o.close_stdout = true;
  RunResult r = run_korvel({"--json", "queue", "list"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
  RunResult v = run_korvel({"--version"}, o);
  EXPECT_EQ(v.status, 1);
}

}  // namespace
}  // namespace korvel::test

namespace korvel::test {
namespace {

// auth set on a terminal: the typed token is not echoed, and the terminal's
// settings are restored afterwards.
TEST_F(Korvel, AuthSetReadsFromATerminalWithoutEcho) {
  PseudoTerminal pty;
  const int master = pty.master;
  const int slave = pty.slave;
  // Standard output goes to a pipe and not to the terminal, so the record can be read apart from
  // what the terminal displayed.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const RunOptions o = options();
  const std::string binary = korvel_binary();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(slave, 0);
    ::dup2(out[1], 1);
    ::close(master);
    // The binary is started directly here, so the environment is applied by hand in the child: a
    // value is set and nullopt unsets the variable. The parent's environment stays as it was.
    for (const auto& [name, value] : o.env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    ::execl(binary.c_str(), binary.c_str(), "--json", "auth", "set", "github", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Wait until the program has switched echo off before typing.
  bool echo_off = false;
  // Looks at the terminal's settings up to 2000 times with 5 ms between, about 10 seconds. Input
  // typed before echo is off would be shown by the terminal itself, and the check at the end would
  // then fail.
  for (int i = 0; i < 2000 && !echo_off; ++i) {
    termios t{};
    ::tcgetattr(slave, &t);
    echo_off = (t.c_lflag & ECHO) == 0;
    if (!echo_off) ::usleep(5000);
  }
  ASSERT_TRUE(echo_off);
  const std::string typed = "ghp_typedOnATerminal7\n";
  // Bytes written to the master side arrive as if typed on a keyboard, and the newline completes
  // the line the program waits for.
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string stdout_text;
  char buf[4096];
  // read returns 0 only when every write end of the pipe is closed. That is why the parent closed
  // its own copy before; the loop then ends when the program exits.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) stdout_text.append(buf, n);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(stdout_text.find("\"event\": \"auth_set\""), std::string::npos) << stdout_text;

  termios after{};
  ::tcgetattr(slave, &after);
  // The parent still holds the slave side open, so it can see the settings the program left
  // behind.
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  // What the terminal showed: the line end, never the token.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  // In non-blocking mode read fails as soon as the terminal has nothing more to give. Without it
  // the loop would wait for ever, because the slave side is still open here.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, n);
  EXPECT_EQ(shown.find("ghp_typedOnATerminal7"), std::string::npos) << shown;
  ::close(out[0]);
}

}  // namespace
}  // namespace korvel::test
