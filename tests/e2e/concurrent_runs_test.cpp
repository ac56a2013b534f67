// Several korvel processes at once on one home, from a fresh home on: downloads
// from a loopback nginx, queue additions and history listings overlap. Every run
// must end on its own (no signal, exit 0), and afterwards the shared history.db
// holds every job and every download once, with nothing set aside.
#include <gtest/gtest.h>

#include <cstdlib>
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
int concurrent_rounds() {
  const char* text = std::getenv("KORVEL_CONCURRENT_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 2;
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

}  // namespace
}  // namespace korvel::test
