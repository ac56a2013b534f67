// The files korvel writes, through the korvel binary against a loopback
// nginx: a part file with another name or swapped during the run is never
// written through nor moved into place, the configuration's copies and
// temporaries are new files, and a name the server chose replaces nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "download_harness.h"
#include "support/nginx_server.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using std::chrono::steady_clock;

constexpr std::uint64_t kSize = 2 * 1024 * 1024 + 3;

// Renames what `make` puts at a fresh name over `at`, every 5 ms, from the
// moment `at` exists until stopped: the name korvel keeps its part file
// under changes hands again and again during the run.
class Swapper {
 public:
  Swapper(fs::path at, std::function<void(const fs::path&)> make)
      : at_(std::move(at)), make_(std::move(make)), thread_([this] { run(); }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  int swaps() const { return swaps_; }

 private:
  void run() {
    const fs::path fresh = at_.string() + ".swap";
    while (!stop_) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(at_, ec))) {
        fs::remove(fresh, ec);
        make_(fresh);
        if (::rename(fresh.c_str(), at_.c_str()) == 0) ++swaps_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  fs::path at_;
  std::function<void(const fs::path&)> make_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

class OwnFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    nginx_ = std::make_unique<NginxServer>(
        "location = /hidden { add_header Content-Disposition 'attachment; filename=\".bashrc\"'; }\n"
        "location = /notes { add_header Content-Disposition 'attachment; filename=\"notes.txt\"'; }\n"
        "location = /moved { return 302 /files/.profile; }\n");
    ASSERT_TRUE(nginx_->started());
    write_pattern_file(nginx_->root() / "a.bin", kSize, 1);
    write_file(nginx_->root() / "hidden", "the server's bashrc\n");
    write_file(nginx_->root() / "notes", "the server's notes\n");
    fs::create_directories(nginx_->root() / "files");
    write_file(nginx_->root() / "files" / ".profile", "the server's profile\n");
    fs::create_directories(out_dir());
    write_file(other(), other_bytes_);
  }

  fs::path out_dir() const { return env_.home().parent_path() / "out"; }
  fs::path dest() const { return out_dir() / "a.bin"; }
  fs::path part() const { return out_dir() / "a.bin.krv.part"; }
  fs::path other() const { return env_.home().parent_path() / "other.txt"; }

  // Runs korvel and waits at most `limit`; a run still going then is killed
  // and fails the test.
  KorvelRun run_within(const Strings& args, std::chrono::seconds limit = std::chrono::seconds(40)) {
    const pid_t pid = env_.start(args);
    const auto deadline = steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "korvel still running after " << limit.count() << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::waitpid(pid, &status, 0);
    KorvelRun run = env_.finish(-1);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

  // The run failed naming the part file (in its result line, or in an error
  // line when set-up refused it), the other file kept its bytes, and nothing
  // but the server's bytes stands at the destination.
  void expect_refused(const KorvelRun& run, const std::string& refusal) {
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const auto result = last_event(run, "result");
    if (!result.is_null()) {
      EXPECT_EQ(result["success"], false);
    }
    const auto error = last_event(run, "error");
    const auto said = error.is_null() ? last_event(run, "result")["error"] : error["message"];
    EXPECT_EQ(said, "I/O error: " + part().string() + refusal) << run.out;
    EXPECT_EQ(read_file(other()), other_bytes_);
    if (fs::exists(fs::symlink_status(dest()))) {
      EXPECT_EQ(read_file(dest()), read_file(nginx_->root() / "a.bin"));
    }
  }

  std::unique_ptr<NginxServer> nginx_;
  KorvelEnv env_;
  std::string other_bytes_ = "the user's other file\n";
};

// A part file with a second name (a hard link to a file of the user), planted
// before a fresh run or put in place of a finished part file between two runs,
// is refused naming it: the other file is never written.
TEST_F(OwnFilesE2E, APartFileWithAnotherNameIsNeverWrittenThrough) {
  const Strings args = {"--json", "--output", out_dir().string(), nginx_->url("a.bin")};
  fs::create_hard_link(other(), part());
  expect_refused(run_within(args), " has more than one name");
  EXPECT_FALSE(fs::exists(dest()));

  // Between two runs: a resumable part file swapped for a link to a file of
  // the same size.
  fs::remove(part());
  other_bytes_ = std::string(kSize, 'u');
  write_file(other(), other_bytes_);
  write_file(out_dir() / "a.bin.krv.json", "");
  fs::create_hard_link(other(), part());
  write_file(out_dir() / "a.bin.krv.json",
             "{\"version\": 1, \"url\": \"" + nginx_->url("a.bin") + "\", \"final_url\": \"" + nginx_->url("a.bin") +
                 "\", \"dest\": \"" + dest().string() + "\", \"size\": " + std::to_string(kSize) +
                 ", \"segments\": [{\"start\": 0, \"cursor\": " + std::to_string(kSize) +
                 ", \"end\": " + std::to_string(kSize) + "}]}");
  expect_refused(run_within(args), " has more than one name");
  EXPECT_FALSE(fs::exists(dest()));
}

// The part file's name taken during a rate-limited download by a hard link to
// another file, by a FIFO or by a link to /dev/zero: the run ends within
// seconds with an error naming the part file, never as a success with another
// file's bytes, and reads neither the FIFO nor /dev/zero (the checksum is
// computed from the file written).
TEST_F(OwnFilesE2E, APartFileSwappedDuringTheRunIsNeverMovedIntoPlace) {
  const std::string sum = "sha256:" + sha256_hex(nginx_->root() / "a.bin", env_.work());
  const struct {
    const char* label;
    Strings extra;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"hard link to another file", {}, [&](const fs::path& p) { fs::create_hard_link(other(), p); }},
      {"FIFO, with a checksum", {"--checksum", sum}, [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
      {"link to /dev/zero, with a checksum", {"--checksum", sum},
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out_dir());
    fs::create_directories(out_dir());
    Strings args = {"--json", "--limit-rate", "1M", "-c", "4", "--output", out_dir().string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(nginx_->url("a.bin"));
    const auto started = steady_clock::now();
    KorvelRun run;
    {
      Swapper swapper(part(), c.make);
      run = run_within(args);
      EXPECT_GT(swapper.swaps(), 0);
    }
    expect_refused(run, " is no longer the file written");
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(20));
  }
}

// A name the server chose never replaces a file of the user: a leading dot is
// dropped (".bashrc" is saved as "bashrc", also when a redirect led to
// ".profile"), a taken name gets " (1)", " (2)" before its extension, and the
// result line and the history name the file written. A name from the URL the
// user typed still replaces the file there.
TEST_F(OwnFilesE2E, ANameTheServerChoseNeverReplacesAFile) {
  write_file(out_dir() / ".bashrc", "the user's bashrc\n");
  write_file(out_dir() / ".profile", "the user's profile\n");
  write_file(out_dir() / "notes.txt", "the user's notes\n");
  const struct {
    std::string path;
    std::string saved;
    std::string bytes;
  } cases[] = {
      {"hidden", "bashrc", "the server's bashrc\n"},
      {"moved", "profile", "the server's profile\n"},
      {"notes", "notes (1).txt", "the server's notes\n"},
      {"notes", "notes (2).txt", "the server's notes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const KorvelRun run = run_within({"--json", "--output", out_dir().string(), nginx_->url(c.path)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(last_event(run, "result")["file_path"], (out_dir() / c.saved).string());
    EXPECT_EQ(read_file(out_dir() / c.saved), c.bytes);
  }
  EXPECT_EQ(read_file(out_dir() / ".bashrc"), "the user's bashrc\n");
  EXPECT_EQ(read_file(out_dir() / ".profile"), "the user's profile\n");
  EXPECT_EQ(read_file(out_dir() / "notes.txt"), "the user's notes\n");

  const KorvelRun text = run_within({"--quiet", "--output", out_dir().string(), nginx_->url("notes")});
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("result: success \u2014 " + nginx_->url("notes") + " \u2014 saved as " +
                          (out_dir() / "notes (3).txt").string() + "\n"),
            std::string::npos)
      << text.out;

  const KorvelRun history = env_.run({"--json", "history"});
  ASSERT_EQ(history.status, 0) << history.out;
  const auto rows = history.records().at(0)["entries"];
  ASSERT_EQ(rows.size(), 5u) << history.out;
  Strings names;
  for (const auto& row : rows) names.push_back(row["filename"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"bashrc", "notes (1).txt", "notes (2).txt", "notes (3).txt", "profile"}));

  // Typed by the user: replaced as before.
  write_file(out_dir() / "notes", "the user's file named notes\n");
  ASSERT_EQ(run_within({"--json", "--output", out_dir().string(), nginx_->url("a.bin")}).status, 0);
  write_file(dest(), "the user's a.bin\n");
  ASSERT_EQ(run_within({"--json", "--output", out_dir().string(), nginx_->url("a.bin")}).status, 0);
  EXPECT_EQ(read_file(dest()), read_file(nginx_->root() / "a.bin"));
}

// A directory at the destination's name is refused before anything is
// fetched, naming it; nothing is left beside it.
TEST_F(OwnFilesE2E, ADirectoryAtTheDestinationIsRefusedBeforeTheTransfer) {
  fs::create_directories(dest() / "inside");
  const KorvelRun run = run_within({"--json", "--output", out_dir().string(), nginx_->url("a.bin")});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(last_event(run, "error")["message"], "I/O error: " + dest().string() + " is a directory") << run.out;
  EXPECT_EQ(dir_names(out_dir()), Strings{"a.bin"});
  // The probe's own first byte aside, nothing was fetched.
  for (const NginxLogEntry& e : nginx_->log()) EXPECT_LE(e.bytes_sent, 1) << e.method << " " << e.range;
}

// The copy of a bad config.json is a new file: a hard link planted at
// config.json.bad keeps the other file's bytes, and the leftover temporary of
// a process that is gone is removed by the next save.
TEST_F(OwnFilesE2E, ConfigurationCopiesAndTemporariesAreNewFiles) {
  write_file(env_.home() / "config.json", "{\"connections\": 0}");
  fs::create_hard_link(other(), env_.home() / "config.json.bad");
  // A killed run's temporary (pid 2^22 + 1 is beyond any pid in use), linked
  // to the other file.
  const fs::path leftover = env_.home() / ".config_4194305_0_abcdefghijkl.tmp";
  fs::create_hard_link(other(), leftover);
  const KorvelRun run = run_within({"--json", "config", "set", "connections", "4"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(other()), other_bytes_);
  EXPECT_EQ(read_file(env_.home() / "config.json.bad"), "{\"connections\": 0}");
  EXPECT_EQ(fs::hard_link_count(env_.home() / "config.json.bad"), 1u);
  EXPECT_EQ(fs::hard_link_count(other()), 1u);  // the leftover link is gone
  EXPECT_FALSE(fs::exists(leftover));
  for (const std::string& name : dir_names(env_.home())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// The history database and its side files are korvel's own: a second name
// at any of them (a hard link to a file of the user, as a `cp -al` backup
// leaves) or a symbolic link at the database is refused. The download still
// succeeds; one error line names the file, the user's file keeps its bytes,
// and no history row is written anywhere.
TEST_F(OwnFilesE2E, TheHistoryFilesWithAnotherNameAreNeverWrittenThrough) {
  const fs::path db = env_.home() / "history.db";
  const std::string text(4800, 't');
  const struct {
    std::string at;     // the name in the home the user's file is linked at
    bool after_a_run;   // a database with a row exists already
    bool symlink;
    std::string refusal;
  } cases[] = {
      {"history.db-wal", false, false, " has more than one name"},
      {"history.db-wal", true, false, " has more than one name"},
      {"history.db-shm", true, false, " has more than one name"},
      {"history.db-journal", true, false, " has more than one name"},
      {"history.db", false, false, " has more than one name"},
      {"history.db", false, true, " is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at + (c.after_a_run ? " after a run" : "") + (c.symlink ? " (symlink)" : ""));
    for (const char* name : {"history.db", "history.db-wal", "history.db-shm", "history.db-journal"}) {
      fs::remove(env_.home() / name);
    }
    fs::remove(dest());
    const Strings args = {"--json", "--output", out_dir().string(), nginx_->url("a.bin")};
    if (c.after_a_run) {
      ASSERT_EQ(run_within(args).status, 0);
    }
    fs::remove(dest());
    const fs::path at = env_.home() / c.at;
    fs::remove(at);
    write_file(other(), c.at == "history.db" && !c.symlink ? std::string() : text);
    if (c.symlink) {
      fs::create_symlink(other(), at);
    } else {
      fs::create_hard_link(other(), at);
    }

    const KorvelRun run = run_within(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(last_event(run, "result")["success"], true) << run.out;
    EXPECT_EQ(read_file(dest()), read_file(nginx_->root() / "a.bin"));
    Strings errors;
    for (const auto& r : run.records()) {
      if (r.value("event", "") == "error") errors.push_back(r["message"]);
    }
    EXPECT_EQ(errors, Strings{"history not recorded: " + at.string() + c.refusal}) << run.out;
    EXPECT_EQ(read_file(other()), c.at == "history.db" && !c.symlink ? std::string() : text);
  }

  // In text mode the same line, once for a list of two.
  const KorvelRun text_run = run_within(
      {"--quiet", "--output", out_dir().string(), nginx_->url("a.bin"), nginx_->url("notes")});
  EXPECT_EQ(text_run.status, 0) << text_run.out << text_run.err;
  const Strings lines = text_run.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "error: history not recorded: " + db.string() + " is a symbolic link"),
            1)
      << text_run.out;
  EXPECT_EQ(read_file(other()), text);
}

}  // namespace
}  // namespace korvel::test
