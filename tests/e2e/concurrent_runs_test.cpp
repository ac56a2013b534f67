// Several korvel processes at once on one home, from a fresh home on: downloads
// from a loopback nginx, queue additions and history listings overlap. Every run
// must end on its own (no signal, exit 0), and afterwards the shared history.db
// holds every job and every download once, with nothing set aside. Then the same
// with a damaged history.db that all runs meet at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "download_harness.h"
#include "support/nginx_server.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

constexpr int kConcurrentWorkers = 6;
constexpr std::size_t kHistoryKeeps = 50;

// Rounds per worker; KORVEL_CONCURRENT_ROUNDS asks for a longer soak.
int rounds_from_env(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}
int concurrent_rounds() { return rounds_from_env("KORVEL_CONCURRENT_ROUNDS", 2); }
// Rounds of the damaged-database case; bench/store-soak --damaged runs ten and more.
int damaged_rounds() { return rounds_from_env("KORVEL_DAMAGED_ROUNDS", 3); }

// Zeroes page `page` (from 1) of an SQLite file in place and gives the bytes left.
std::string zero_page(const fs::path& db, int page) {
  std::string bytes = read_file(db);
  if (bytes.size() < 100) return bytes;
  // The page size: two big-endian bytes at offset 16, where 1 stands for 65536.
  std::size_t size = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  if (size == 1) size = 65536;
  const std::size_t at = static_cast<std::size_t>(page - 1) * size;
  if (at + size > bytes.size()) return bytes;
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
            bytes.begin() + static_cast<std::ptrdiff_t>(at + size), '\0');
  write_file(db, bytes);
  return bytes;
}

class ConcurrentRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    nginx_ = std::make_unique<NginxServer>();
    ASSERT_TRUE(nginx_->started());
    for (int w = 0; w < kConcurrentWorkers; ++w) {
      write_pattern_file(nginx_->root() / file_name(w), 256 * 1024 + 7 * w,
                         static_cast<std::uint32_t>(w + 1));
    }
  }

  static std::string file_name(int worker) { return "w" + std::to_string(worker) + ".bin"; }
  std::string job_target(int worker, int round) const {
    return nginx_->url("job/" + std::to_string(worker) + "-" + std::to_string(round));
  }
  fs::path out_dir(int worker, int round) const {
    return env_.work() / ("out-" + std::to_string(worker) + "-" + std::to_string(round));
  }

  // One worker's rounds, one command after another; what went wrong is collected.
  void work(int worker, int rounds) {
    for (int round = 0; round < rounds; ++round) {
      const std::string tag = "-" + std::to_string(worker) + "-" + std::to_string(round);
      const std::vector<std::vector<std::string>> commands = {
          {"--json", "queue", "add", job_target(worker, round)},
          {"--json", "--output", out_dir(worker, round).string(), nginx_->url(file_name(worker))},
          {"--json", "history", "5"},
      };
      for (const auto& args : commands) {
        const KorvelRun run = env_.run(args, tag);
        const std::vector<std::string> events = run.events();
        const bool ended_well = run.status == 0 && !events.empty() &&
                                events.back() != "error" && events.back() != "<not json>";
        if (!ended_well) {
          note(args[1] + " " + args[2] + tag + ": status " + std::to_string(run.status) + "\n" +
               run.out + run.err);
        }
      }
      const fs::path got = out_dir(worker, round) / file_name(worker);
      if (read_file(got) != read_file(nginx_->root() / file_name(worker))) {
        note("download" + tag + ": " + got.string() + " differs from what was served");
      }
    }
  }

  void note(std::string failure) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(failure));
  }

  std::unique_ptr<NginxServer> nginx_;
  KorvelEnv env_;
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

TEST_F(ConcurrentRuns, ProcessesSharingOneHomeAllFinishAndLoseNothing) {
  const int rounds = concurrent_rounds();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kConcurrentWorkers; ++w) workers.emplace_back([this, w, rounds] { work(w, rounds); });
  }
  for (const std::string& failure : failures_) ADD_FAILURE() << failure;

  // Every job once: none lost, none doubled by a retried run.
  const KorvelRun listed = env_.run({"--json", "queue", "list"});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  std::multiset<std::string> targets;
  const auto listed_records = listed.records();
  for (const auto& job : listed_records.at(0)["jobs"]) targets.insert(job["target"].get<std::string>());
  std::multiset<std::string> expected_targets;
  for (int w = 0; w < kConcurrentWorkers; ++w)
    for (int r = 0; r < rounds; ++r) expected_targets.insert(job_target(w, r));
  EXPECT_EQ(targets, expected_targets);

  // Every download has its row, up to the rows the history keeps.
  const KorvelRun history = env_.run({"--json", "history", "1000"});
  ASSERT_EQ(history.status, 0) << history.out << history.err;
  const auto entries = history.records().at(0)["entries"];
  const std::size_t downloads = static_cast<std::size_t>(kConcurrentWorkers * rounds);
  EXPECT_EQ(entries.size(), std::min(downloads, kHistoryKeeps));
  for (const auto& entry : entries) EXPECT_EQ(entry["success"], true) << entry.dump();

  // Nothing was judged damaged and set aside, and no second name of a side file is left.
  for (const std::string& name : dir_names(env_.home())) {
    EXPECT_EQ(name.find(".bad"), std::string::npos) << name;
    EXPECT_EQ(name.find(".keep-"), std::string::npos) << name;
  }
}

// A damaged history.db (a zeroed page: the header page, or the first table's)
// that eight runs meet at once: queue additions and downloads. One run sets it
// aside as history.db.bad, byte for byte as the user left it, and never a second
// time; every run works on the one fresh database, so every job a run reports is
// listed and every download has its row. No run fails on a locked or read-only
// database, and no second name of a side file is left.
TEST_F(ConcurrentRuns, DamagedHistoryMetByParallelRunsIsSetAsideOnceAndLosesNothing) {
  constexpr int kRuns = 8;
  const int rounds = damaged_rounds();
  for (int round = 0; round < rounds; ++round) {
    const int page = round % 2 == 0 ? 1 : 2;
    SCOPED_TRACE("round " + std::to_string(round) + ", page " + std::to_string(page) + " zeroed");
    KorvelEnv env;
    const fs::path db = env.home() / "history.db";
    const KorvelRun user = env.run({"--json", "queue", "add", nginx_->url("job/user")});
    ASSERT_EQ(user.status, 0) << user.out << user.err;
    ASSERT_FALSE(fs::exists(db.string() + "-wal"));
    const std::string damaged = zero_page(db, page);

    auto target = [&](int i) {
      return i % 2 == 0 ? job_target(i, round) : nginx_->url(file_name(i % kConcurrentWorkers));
    };
    auto out = [&](int i) { return env.work() / ("out-" + std::to_string(i)); };
    std::map<int, pid_t> started;
    for (int i = 0; i < kRuns; ++i) {
      const std::vector<std::string> args =
          i % 2 == 0 ? std::vector<std::string>{"--json", "queue", "add", target(i)}
                     : std::vector<std::string>{"--json", "--output", out(i).string(), target(i)};
      started[i] = env.start(args, "-" + std::to_string(i));
    }
    std::map<std::string, std::int64_t> reported_jobs;
    std::set<std::string> downloaded;
    std::string said;
    for (const auto& [i, pid] : started) {
      const KorvelRun run = env.finish(pid, "-" + std::to_string(i));
      said += "run " + std::to_string(i) + ": " + run.out + run.err + "\n";
      EXPECT_EQ(run.status, 0) << "run " << i << ": " << run.out << run.err;
      if (run.status != 0) continue;
      if (i % 2 == 0) {
        const auto records = run.records();
        ASSERT_FALSE(records.empty()) << run.out;
        reported_jobs[target(i)] = records.back().value("job_id", std::int64_t{0});
      } else {
        downloaded.insert(fs::weakly_canonical(out(i) / file_name(i % kConcurrentWorkers)).string());
      }
    }

    const KorvelRun listed = env.run({"--json", "queue", "list"});
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    std::map<std::string, std::int64_t> jobs;
    const auto listed_records = listed.records();
    for (const auto& job : listed_records.at(0)["jobs"]) jobs[job["target"]] = job["id"];
    EXPECT_EQ(jobs, reported_jobs);

    const KorvelRun history = env.run({"--json", "history", "1000"});
    ASSERT_EQ(history.status, 0) << history.out << history.err;
    std::set<std::string> rows;
    const auto history_records = history.records();
    for (const auto& entry : history_records.at(0)["entries"]) {
      rows.insert(fs::weakly_canonical(entry["path"].get<std::string>()).string());
    }
    EXPECT_EQ(rows, downloaded) << said;

    EXPECT_EQ(read_file(db.string() + ".bad"), damaged);
    for (const std::string& name : dir_names(env.home())) {
      EXPECT_EQ(name.find(".bad."), std::string::npos) << name;
      EXPECT_EQ(name.find(".keep-"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace korvel::test
