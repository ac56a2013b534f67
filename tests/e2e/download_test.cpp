// The download command through the korvel binary against a loopback nginx:
// the record lines and their key order, the file on disk, the history row,
// option validation, checksums, several targets and the input file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "download_harness.h"
#include "support/nginx_server.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const Strings kClassifiedKeys = {"event", "timestamp", "target", "target_type", "clean_url",
                                 "filename_hint", "content_length", "accept_ranges"};
const Strings kProgressKeys = {"event", "timestamp", "title", "downloaded_bytes", "total_bytes",
                               "percent", "speed_bps", "eta_seconds", "connections", "peer_count",
                               "watchdog_state", "file_progress", "connection_speeds"};
const Strings kResultKeys = {"event", "timestamp", "target", "target_type", "success", "file_path",
                             "bytes_downloaded", "duration", "avg_speed_bps", "recycle_count",
                             "audio_format_produced", "checksum_verified", "checksum_algo",
                             "checksum_digest", "adb_synced", "error", "exit_code"};

// The records without the watchdog lines a transfer may add.
std::vector<nlohmann::ordered_json> without_watchdog(const KorvelRun& run) {
  std::vector<nlohmann::ordered_json> out;
  for (auto& r : run.records()) {
    if (!(r.is_object() && r.value("event", "") == "watchdog_action")) out.push_back(r);
  }
  return out;
}

// The records without the watchdog and progress lines.
std::vector<nlohmann::ordered_json> without_progress(const KorvelRun& run) {
  std::vector<nlohmann::ordered_json> out;
  for (auto& r : without_watchdog(run)) {
    if (r["event"] != "progress") out.push_back(r);
  }
  return out;
}

Strings events_of(const std::vector<nlohmann::ordered_json>& records) {
  Strings v;
  for (const auto& r : records) v.push_back(r.is_object() ? r.value("event", "?") : "<not json>");
  return v;
}

class DownloadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    // Slow enough per connection that progress ticks happen during a transfer.
    nginx_ = std::make_unique<NginxServer>("limit_rate 4m;");
    ASSERT_TRUE(nginx_->started());
    write_pattern_file(nginx_->root() / "a.bin", 3 * 1024 * 1024 + 17, 1);
    write_pattern_file(nginx_->root() / "b.bin", 1024 * 1024 + 5, 2);
  }

  fs::path out_dir() const { return env_.home().parent_path() / "out"; }
  std::string sha_of(const std::string& name) { return sha256_hex(nginx_->root() / name, env_.work()); }

  std::unique_ptr<NginxServer> nginx_;
  KorvelEnv env_;
};

TEST_F(DownloadE2E, JsonDownloadWritesItsRecordsFileAndHistoryRow) {
  const std::string url = nginx_->url("a.bin");
  KorvelRun run = env_.run({"--json", "--connections", "2", "--output", out_dir().string(), url});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto records = without_watchdog(run);
  ASSERT_EQ(events_of(records), (Strings{"target_classified", "progress", "result"})) << run.out;
  EXPECT_EQ(key_order(records[0]), kClassifiedKeys);
  EXPECT_EQ(key_order(records[1]), kProgressKeys);
  EXPECT_EQ(key_order(records[2]), kResultKeys);
  EXPECT_EQ(records[0]["target"], url);
  EXPECT_EQ(records[0]["target_type"], "direct");
  EXPECT_EQ(records[1]["title"], "a.bin");
  EXPECT_EQ(records[1]["connections"], 2);
  EXPECT_EQ(records[2]["target"], url);
  EXPECT_EQ(records[2]["success"], true);
  EXPECT_EQ(records[2]["exit_code"], 0);
  EXPECT_EQ(records[2]["bytes_downloaded"], 3 * 1024 * 1024 + 17);
  EXPECT_EQ(records[2]["adb_synced"], false);
  EXPECT_TRUE(records[2]["error"].is_null());

  EXPECT_EQ(dir_names(out_dir()), Strings{"a.bin"});  // no part or state file left
  EXPECT_EQ(read_file(out_dir() / "a.bin"), read_file(nginx_->root() / "a.bin"));

  KorvelRun history = env_.run({"--json", "history"});
  ASSERT_EQ(history.status, 0) << history.out;
  auto rows = history.records();
  ASSERT_EQ(rows.size(), 1u) << history.out;
  ASSERT_EQ(rows[0]["entries"].size(), 1u) << history.out;
  auto row = rows[0]["entries"][0];
  EXPECT_EQ(row["target"], url);
  EXPECT_EQ(row["type"], "direct");
  EXPECT_EQ(row["filename"], "a.bin");
  EXPECT_EQ(row["size"], 3 * 1024 * 1024 + 17);
  EXPECT_EQ(row["success"], true);
  EXPECT_EQ(row["adb"], false);
}

TEST_F(DownloadE2E, TextModeDownloadsQuietly) {
  KorvelRun run = env_.run({"--quiet", "--output", out_dir().string(), nginx_->url("b.bin")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const std::string& line : run.lines()) EXPECT_NE(line.substr(0, 1), "{") << line;
  EXPECT_EQ(read_file(out_dir() / "b.bin"), read_file(nginx_->root() / "b.bin"));
}

TEST_F(DownloadE2E, RefusedOptionsGiveOneErrorAndNoFile) {
  const struct {
    Strings options;
    std::string message;
  } cases[] = {
      {{"--checksum", "sha256:abc"}, "invalid checksum \"sha256:abc\": expected [algo:]<hex>"},
      {{"--header", "X-Flag"}, "invalid --header \"X-Flag\": expected 'Name: Value'"},
      {{"--header", "  : value"}, "invalid --header \"  : value\": empty header name"},
      {{"--limit-rate", ""}, "Empty rate string"},
      {{"--limit-rate", "very fast"}, "Unparseable rate specification: 'very fast'"},
  };
  for (const auto& c : cases) {
    Strings args = {"--json", "--output", out_dir().string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(nginx_->url("a.bin"));
    KorvelRun run = env_.run(args);
    EXPECT_EQ(run.status, 2) << c.message << "\n" << run.out << run.err;
    auto records = run.records();
    ASSERT_EQ(events_of(records), (Strings{"target_classified", "error"})) << run.out;
    EXPECT_EQ(records[1]["message"], c.message);
    EXPECT_TRUE(dir_names(out_dir()).empty()) << c.message;
  }
}

TEST_F(DownloadE2E, ChecksumMismatchFailsWithoutAFileAndAMatchSucceeds) {
  KorvelRun bad = env_.run({"--json", "--output", out_dir().string(), "--checksum",
                            "sha256:" + std::string(64, '0'), nginx_->url("b.bin")});
  EXPECT_EQ(bad.status, 3) << bad.out << bad.err;
  auto records = without_watchdog(bad);
  ASSERT_FALSE(records.empty());
  auto result = records.back();
  ASSERT_EQ(result["event"], "result") << bad.out;
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["exit_code"], 3);
  EXPECT_EQ(result["error"], "verification failed: checksum mismatch: expected sha256:" + std::string(64, '0') +
                                 ", got sha256:" + sha_of("b.bin"));
  // Bytes that failed the check are not left behind as a part file either.
  EXPECT_EQ(dir_names(out_dir()), Strings{});

  KorvelRun good = env_.run({"--json", "--output", out_dir().string(), "--checksum",
                             "sha256:" + sha_of("b.bin"), nginx_->url("b.bin")});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_EQ(without_watchdog(good).back()["success"], true);
  EXPECT_EQ(read_file(out_dir() / "b.bin"), read_file(nginx_->root() / "b.bin"));
}

TEST_F(DownloadE2E, SeveralTargetsEndWithTheStatusOfTheLastFailure) {
  const std::string a = nginx_->url("a.bin");
  const std::string b = nginx_->url("b.bin");  // fails the checksum of a.bin (status 3)
  const std::string missing = nginx_->url("missing.bin");  // 404 (status 1)
  const std::string checksum = "sha256:" + sha_of("a.bin");
  const struct {
    Strings targets;
    int status;
  } cases[] = {{{b, a}, 3}, {{a, missing}, 1}, {{missing, b}, 3}, {{b, missing}, 1}};
  for (const auto& c : cases) {
    Strings args = {"--json", "--quiet", "--output", out_dir().string(), "--checksum", checksum};
    args.insert(args.end(), c.targets.begin(), c.targets.end());
    KorvelRun run = env_.run(args);
    EXPECT_EQ(run.status, c.status) << c.targets[0] << " " << c.targets[1] << "\n" << run.out << run.err;
    const Strings events = events_of(without_watchdog(run));
    EXPECT_EQ(std::count(events.begin(), events.end(), "target_classified"), 2) << run.out;
  }
}

// In text mode a list that had failures closes with their count; a list
// without failures, a single target and JSON mode have no such line.
TEST_F(DownloadE2E, AListWithFailuresClosesWithTheirCount) {
  const std::string b = nginx_->url("b.bin");
  const std::string missing = nginx_->url("missing.bin");  // 404
  const std::string gone = nginx_->url("gone.bin");        // 404
  const struct {
    Strings args;
    std::string count;  // the run's last line; empty: no count line at all
  } cases[] = {
      {{missing, b, gone}, "2 of 3 downloads failed"},
      {{b, missing}, "1 of 2 downloads failed"},
      {{"--input-file", "list.txt"}, "2 of 3 downloads failed"},
      {{b, b}, ""},
      {{missing}, ""},
  };
  write_file(env_.work() / "list.txt", missing + "\n" + gone + "\n" + b + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.count);
    Strings args = {"--quiet", "--output", out_dir().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const KorvelRun run = env_.run(args);
    ASSERT_FALSE(run.lines().empty()) << run.err;
    if (c.count.empty()) {
      for (const std::string& line : run.lines()) EXPECT_FALSE(line.ends_with("downloads failed")) << run.out;
    } else {
      EXPECT_EQ(run.lines().back(), c.count) << run.out;
    }
    args.insert(args.begin(), "--json");
    for (const std::string& line : env_.run(args).lines()) EXPECT_EQ(line.substr(0, 1), "{") << line;
  }
}

// An output directory that cannot be made ends the target naming it and the
// cause, before anything is fetched.
TEST_F(DownloadE2E, AnOutputDirectoryThatCannotBeMadeIsNamed) {
  write_file(env_.work() / "plain.txt", "a file, not a directory\n");
  const fs::path out = env_.work() / "plain.txt" / "out";
  const KorvelRun run = env_.run({"--json", "--output", out.string(), nginx_->url("b.bin")});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  nlohmann::ordered_json error;
  for (const auto& r : run.records()) {
    if (r.value("event", "") == "error") error = r;
  }
  EXPECT_EQ(error["message"], "I/O error: cannot create " + out.string() + ": Not a directory") << run.out;
  EXPECT_TRUE(nginx_->log().empty());
}

TEST_F(DownloadE2E, InputFileWithCommentsBlankLinesAndCrLf) {
  const std::string a = nginx_->url("a.bin");
  const std::string b = nginx_->url("b.bin");
  write_file(env_.work() / "list.txt", "# targets\r\n\r\n   " + a + "  \r\n   # " + b + "\r\n\r\n" + b);
  KorvelRun run = env_.run({"--json", "--output", out_dir().string(), "--input-file", "list.txt"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Strings targets;
  for (const auto& r : without_watchdog(run)) {
    if (r["event"] == "result") targets.push_back(r["target"]);
  }
  EXPECT_EQ(targets, (Strings{a, b}));
  EXPECT_EQ(dir_names(out_dir()), (Strings{"a.bin", "b.bin"}));
}

// A list saved by an editor that starts UTF-8 files with a byte-order mark,
// read from a file and from a pipe (as with "-i <(command)"): the mark is no
// part of the first URL.
TEST_F(DownloadE2E, InputListWithAByteOrderMarkFromAFileOrAPipe) {
  const std::string a = nginx_->url("a.bin");
  const std::string b = nginx_->url("b.bin");
  const std::string list = "\xEF\xBB\xBF" + a + "\r\n" + b + "\r\n";
  for (const bool pipe : {false, true}) {
    fs::remove_all(out_dir());
    const fs::path path = env_.work() / (pipe ? "list.fifo" : "list.txt");
    std::thread writer;
    if (pipe) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      // Opens the writing end once korvel has opened the reading end (for at most a minute).
      writer = std::thread([path, list] {
        for (int i = 0; i < 6000; ++i) {
          const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            ::fcntl(fd, F_SETFL, 0);
            (void)!::write(fd, list.data(), list.size());
            ::close(fd);
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    } else {
      write_file(path, list);
    }
    KorvelRun run = env_.run({"--json", "--output", out_dir().string(), "-i", path.filename().string()});
    if (writer.joinable()) writer.join();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    Strings targets;
    for (const auto& r : without_watchdog(run)) {
      if (r["event"] == "result") targets.push_back(r["target"]);
    }
    EXPECT_EQ(targets, (Strings{a, b})) << (pipe ? "pipe" : "file");
    EXPECT_EQ(dir_names(out_dir()), (Strings{"a.bin", "b.bin"}));
  }
}

TEST_F(DownloadE2E, UnreadableInputFileIsReportedAndTheOtherTargetsRun) {
  KorvelRun run = env_.run({"--json", "--output", out_dir().string(), "--input-file", "absent.txt",
                            nginx_->url("b.bin")});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::vector<nlohmann::ordered_json> records = without_progress(run);
  ASSERT_EQ(events_of(records), (Strings{"error", "target_classified", "result"})) << run.out;
  EXPECT_EQ(records[0]["message"], "cannot read input file absent.txt: No such file or directory");
  EXPECT_EQ(records.back()["success"], true);
}

// `-i /dev/zero` and an endless pipe are read no further than the list's
// caps, then end the command with a usage error naming the list; nothing is
// downloaded, not even the target of the command line.
TEST_F(DownloadE2E, AnEndlessInputListEndsWithAUsageError) {
  const std::string b = nginx_->url("b.bin");
  KorvelRun zero = env_.run({"--json", "--output", out_dir().string(), "-i", "/dev/zero", b});
  EXPECT_EQ(zero.status, 2) << zero.out << zero.err;
  auto records = zero.records();
  ASSERT_EQ(events_of(records), (Strings{"error"})) << zero.out;
  EXPECT_EQ(records[0]["message"], "cannot read input file /dev/zero: line 1 is longer than 65536 bytes");

  const fs::path fifo = env_.work() / "endless.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Writes lines until korvel stops reading (for at most a minute).
  std::thread writer([fifo, b] {
    int fd = -1;
    for (int i = 0; i < 6000 && fd < 0; ++i) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    std::string lines;
    for (int i = 0; i < 4096; ++i) lines += b + "\n";
    // The reader's end closing makes a write fail with EPIPE (SIGPIPE is
    // blocked in this thread and left pending, then discarded).
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (::write(fd, lines.data(), lines.size()) > 0) {
    }
    ::close(fd);
    timespec none{};
    (void)sigtimedwait(&pipe_signal, nullptr, &none);
  });
  KorvelRun pipe = env_.run({"--json", "--output", out_dir().string(), "-i", fifo.string(), b});
  writer.join();
  EXPECT_EQ(pipe.status, 2) << pipe.out << pipe.err;
  records = pipe.records();
  ASSERT_EQ(events_of(records), (Strings{"error"})) << pipe.out;
  EXPECT_EQ(records[0]["message"], "cannot read input file " + fifo.string() + ": more than 1000000 lines");
  EXPECT_TRUE(dir_names(out_dir()).empty());
}

// A line holding a NUL byte refuses the list, naming it and the line: the URL
// before the NUL is not fetched; the command line's target still is.
TEST_F(DownloadE2E, AListLineHoldingANulByteIsRefused) {
  const std::string a = nginx_->url("a.bin");
  const std::string b = nginx_->url("b.bin");
  write_file(env_.work() / "list.txt", "# mine\n" + a + std::string("\0", 1) + ".exe\n");
  KorvelRun run = env_.run({"--json", "--output", out_dir().string(), "-i", "list.txt", b});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::vector<nlohmann::ordered_json> records = without_progress(run);
  ASSERT_EQ(events_of(records), (Strings{"error", "target_classified", "result"})) << run.out;
  EXPECT_EQ(records[0]["message"], "cannot read input file list.txt: line 2 holds a NUL byte");
  EXPECT_EQ(records[2]["target"], b);
  EXPECT_EQ(dir_names(out_dir()), (Strings{"b.bin"}));
}

// Whatever someone planted beside a download at the part file's or the state
// file's name ends the download with an error naming it: no link is followed,
// the user's file it points to keeps its bytes, and no link lands at the
// destination.
TEST_F(DownloadE2E, PlantedFilesBesideADownloadAreRefused) {
  const fs::path victim = env_.work() / "victim.txt";
  const fs::path part = out_dir() / "a.bin.krv.part";
  const fs::path state = out_dir() / "a.bin.krv.json";
  const struct {
    std::string label;
    fs::path at;
    std::function<void()> plant;
    std::string refusal;
  } cases[] = {
      {"link at the part file", part, [&] { fs::create_symlink("../work/victim.txt", part); }, " is a symbolic link"},
      {"fifo at the part file", part, [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }, " is not a regular file"},
      {"link at the state file", state, [&] { fs::create_symlink("../work/victim.txt", state); },
       " is a symbolic link"},
      {"fifo at the state file", state, [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); },
       " is not a regular file"},
      {"link to /dev/zero at the state file", state, [&] { fs::create_symlink("/dev/zero", state); },
       " is a symbolic link"},
  };
  for (const auto& c : cases) {
    for (const bool with_part : {false, true}) {
      if (with_part && c.at == part) continue;
      SCOPED_TRACE(c.label + (with_part ? " beside a part file" : ""));
      fs::remove_all(out_dir());
      fs::create_directories(out_dir());
      write_file(victim, "the user's own");
      c.plant();
      if (with_part) write_file(part, "partial");
      KorvelRun run = env_.run({"--json", "--output", out_dir().string(), nginx_->url("a.bin")});
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      const auto records = without_progress(run);
      ASSERT_EQ(events_of(records), (Strings{"target_classified", "error"})) << run.out;
      EXPECT_EQ(records[1]["message"], "I/O error: " + c.at.string() + c.refusal);
      EXPECT_EQ(read_file(victim), "the user's own");
      EXPECT_FALSE(fs::exists(fs::symlink_status(out_dir() / "a.bin")));
      EXPECT_NE(fs::symlink_status(c.at).type(), fs::file_type::regular);
    }
  }
}

TEST_F(DownloadE2E, NoTargetsIsAUsageError) {
  KorvelRun run = env_.run({"--json"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  auto records = run.records();
  ASSERT_EQ(records.size(), 1u) << run.out;
  EXPECT_EQ(records[0]["event"], "error");
  EXPECT_EQ(records[0]["message"], "no download targets supplied");
}

// A rate limit below the watchdog's floor is the user's choice, not a
// throttle: the download prints no watchdog line and is never recycled (one
// connection asks once for its range). The grace is set to its shortest, so
// that a watchdog taking the limit for a throttle would act within the run.
TEST(DownloadWatchdogE2E, RateLimitBelowTheFloorIsNoThrottle) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx;
  ASSERT_TRUE(nginx.started());
  constexpr std::uint64_t kSize = 5 * 1024 * 1024 + 3;
  write_pattern_file(nginx.root() / "slow.bin", kSize, 4);
  KorvelEnv env;
  write_file(env.home() / "config.json",
             R"({"isp": "LoopbackNet", "anti_throttle": "4MBps", "anti_throttle_grace": 3})");
  const fs::path out = env.home().parent_path() / "out";
  KorvelRun run = env.run({"--limit-rate", "1M", "--connections", "1", "--output", out.string(),
                           nginx.url("slow.bin")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(out / "slow.bin"), read_file(nginx.root() / "slow.bin"));
  EXPECT_EQ(run.out.find("watchdog:"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("watchdog:"), std::string::npos) << run.err;
  int ranged = 0;
  std::string seen;
  for (const NginxLogEntry& e : nginx.log()) {
    seen += e.method + " " + e.range + "\n";
    if (e.method == "GET" && e.range != "-" && e.range != "bytes=0-0") ++ranged;
  }
  EXPECT_EQ(ranged, 1) << seen;
}

}  // namespace
}  // namespace korvel::test
