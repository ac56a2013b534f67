// The history and queue arms over a real history.db in a private home.
#include <gtest/gtest.h>

#include "app/command_arms.h"
#include "app_fixture.h"
#include "core/paths.h"
#include "store/download_history.h"
#include "store/queue_jobs.h"

namespace korvel::test {
namespace {

class StoreCommands : public AppFixture {
 protected:
  HistoryStore store() {
    auto s = open_history_store(history_db_path());
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  void seed_downloads(int n) {
    HistoryStore s = store();
    for (int i = 1; i <= n; ++i) {
      HistoryEntry e;
      e.target = "https://example.invalid/" + std::to_string(i);
      e.type = "direct";
      e.filename = std::to_string(i) + ".bin";
      e.path = "/tmp/" + e.filename;
      e.size = i * 100;
      e.duration = 1.5;
      if (i % 2 == 0) e.sha256 = std::string(64, 'a');
      ASSERT_TRUE(record_download(s, e).ok());
    }
  }
  // Makes history.db impossible to open: a directory in its place.
  // A directory where the database belongs; the error names it.
  void break_store() { std::filesystem::create_directories(history_db_path()); }
  std::string broken_store_message() const {
    return history_db_path().string() + " is a directory, not a database file";
  }
};

TEST_F(StoreCommands, HistoryListsNewestRowsWithinTheLimit) {
  seed_downloads(20);
  struct Case {
    std::vector<std::string> args;
    std::size_t count;
  };
  const Case cases[] = {
      {{"--json", "history"}, 15},
      {{"--json", "history", "3", "--history-limit", "7"}, 3},
      {{"--json", "history", "--history-limit", "7"}, 7},
      {{"--json", "history", "0"}, 1},
      {{"--json", "--", "history", "-4"}, 1},
  };
  for (const Case& c : cases) {
    sink_->lines.clear();
    EXPECT_EQ(run(c.args), 0);
    const auto j = only_json();
    EXPECT_EQ(j["count"], c.count);
    ASSERT_EQ(j["entries"].size(), c.count);
    EXPECT_EQ(j["entries"][0]["target"], "https://example.invalid/20");
  }
}

TEST_F(StoreCommands, HistoryEntriesCarryTheirElevenKeysAndEchoTheFilters) {
  seed_downloads(2);
  EXPECT_EQ(run({"--json", "history", "--search", "abc", "--type", "huggingface", "--success", "--failed",
                 "--clear-history"}),
            0);
  const std::string& line = lines().at(0);
  EXPECT_EQ(key_order(line), (std::vector<std::string>{"event", "timestamp", "entries", "count", "search",
                                                        "target_type", "success"}));
  const auto j = only_json();
  EXPECT_EQ(j["search"], "abc");
  EXPECT_EQ(j["target_type"], "huggingface");
  EXPECT_EQ(j["success"], false);
  ASSERT_EQ(j["entries"].size(), 2u);  // filters are not applied; nothing cleared
  const nlohmann::ordered_json first = nlohmann::ordered_json::parse(line)["entries"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"adb", "duration", "filename", "id", "path", "sha256", "size",
                                            "success", "target", "timestamp", "type"}));
  EXPECT_EQ(j["entries"][0]["sha256"], std::string(64, 'a'));
  EXPECT_TRUE(j["entries"][1]["sha256"].is_null());
  EXPECT_EQ(j["entries"][1]["duration"], 1.5);

  sink_->lines.clear();
  EXPECT_EQ(run({"history"}), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"history\n"}));
}

TEST_F(StoreCommands, HistoryOfflineOpensNothing) {
  app().offline = true;
  EXPECT_EQ(run({"--json", "history", "--failed"}), 0);
  const auto j = only_json();
  EXPECT_EQ(j["count"], 0);
  EXPECT_EQ(j["success"], false);
  EXPECT_FALSE(std::filesystem::exists(history_db_path()));
}

TEST_F(StoreCommands, HistoryReportsAStoreThatCannotOpen) {
  break_store();
  EXPECT_EQ(run({"--json", "history"}), 1);
  const auto j = only_json();
  EXPECT_EQ(j["event"], "error");
  EXPECT_EQ(j["message"], broken_store_message());
}

TEST_F(StoreCommands, QueueSequence) {
  EXPECT_EQ(run({"--json", "queue", "add", "  http://a.invalid/x  ", "--priority", "5", "-c", "40",
                 "--no-require-ac", "--when-fast", "1MBps"}),
            0);
  auto added = only_json();
  EXPECT_EQ(added["target"], "  http://a.invalid/x  ");
  EXPECT_EQ(added["priority"], 5);
  EXPECT_EQ(added["require_ac"], false);
  EXPECT_FALSE(added.contains("start_at"));
  const std::int64_t first_id = added["job_id"];
  EXPECT_GT(first_id, 0);
  auto stored = get_queue_job(store(), first_id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->target, "http://a.invalid/x");
  EXPECT_EQ((*stored)->connections, 16);
  EXPECT_EQ((*stored)->when_fast_bps, 0.0);

  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "queue", "add", "http://b.invalid/y", "--priority", "9", "--at", "22:00"}), 0);
  const std::int64_t second_id = only_json()["job_id"];
  EXPECT_EQ(only_json()["start_at"], "22:00");

  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "queue"}), 0);
  EXPECT_EQ(run({"--json", "queue", "list"}), 0);
  ASSERT_EQ(lines().size(), 2u);
  auto listed = parse_line(lines()[0]);
  EXPECT_EQ(listed["jobs"], parse_line(lines()[1])["jobs"]);
  ASSERT_EQ(listed["jobs"].size(), 2u);
  EXPECT_EQ(listed["jobs"][0]["id"], second_id);  // higher priority first
  const nlohmann::ordered_json job = nlohmann::ordered_json::parse(lines()[0])["jobs"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : job.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "target", "status", "priority", "connections", "require_ac",
                                            "when_fast_bps", "start_at", "bytes_downloaded", "expected_length",
                                            "out_dir", "filename", "error"}));

  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "queue", "pause", std::to_string(first_id), "abc", "9999"}), 0);
  EXPECT_EQ(only_json()["paused"], 2);
  EXPECT_EQ((*get_queue_job(store(), first_id))->status, "paused");

  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "queue", "resume", "--all"}), 0);
  EXPECT_EQ(only_json()["resumed"], 0);
  EXPECT_EQ(only_json()["all"], true);
  EXPECT_EQ((*get_queue_job(store(), first_id))->status, "queued");

  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "queue", "run"}), 0);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(parse_line(lines()[0])["job_id"], second_id);
  EXPECT_EQ(parse_line(lines()[1])["job_id"], first_id);
  EXPECT_EQ(parse_line(lines()[1])["connections"], 16);
  for (std::int64_t id : {first_id, second_id}) {
    auto j = get_queue_job(store(), id);
    EXPECT_EQ((*j)->status, "completed");
    EXPECT_EQ((*j)->bytes_downloaded, 0);
  }

  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "queue", "run", "-c", "4"}), 0);
  auto idle = only_json();
  EXPECT_EQ(idle["job_id"], 0);
  EXPECT_EQ(idle["target"], "");
  EXPECT_EQ(idle["connections"], 4);

  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "queue", "remove", "--all"}), 0);
  EXPECT_EQ(only_json()["removed"], 2);
  EXPECT_TRUE(list_queue_jobs(store())->empty());
}

TEST_F(StoreCommands, QueueRecordsMaskAUrlPasswordWhileTheJobKeepsIt) {
  const std::string url = "https://u:pw4410@a.invalid/x.iso";
  const std::string shown = "https://u:***@a.invalid/x.iso";
  EXPECT_EQ(run({"--json", "queue", "add", url}), 0);
  auto added = only_json();
  EXPECT_EQ(added["target"], shown);
  auto stored = get_queue_job(store(), added["job_id"].get<std::int64_t>());
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->target, url);

  for (const char* action : {"list", "run"}) {
    sink_->lines.clear();
    EXPECT_EQ(run({"--json", "queue", action}), 0);
    auto j = only_json();
    EXPECT_EQ(j.contains("jobs") ? j["jobs"][0]["target"] : j["target"], shown) << action;
  }
  sink_->lines.clear();
  EXPECT_EQ(run({"queue", "add", "  search words u:pw4410@x  "}), 0);  // no URL: shown as given
  EXPECT_EQ(run({"--json", "queue", "list"}), 0);
  EXPECT_NE(sink_->lines.back().find("search words u:pw4410@x"), std::string::npos);
}

TEST_F(StoreCommands, QueueLaunchdPlistWritesNoFile) {
  EXPECT_EQ(run({"--json", "queue", "launchd-plist", "-o", (home() / "agent.plist").string()}), 0);
  auto j = only_json();
  EXPECT_EQ(j["path"], (home() / "agent.plist").string());
  EXPECT_EQ(j["label"], "com.korvel.queue");
  EXPECT_EQ(j["logs_dir"], (home() / "logs").string());
  EXPECT_EQ(j["lint"], "OK");
  EXPECT_FALSE(std::filesystem::exists(home() / "agent.plist"));
  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "queue", "launchd-plist"}), 0);
  EXPECT_EQ(only_json()["path"], "queue.plist");
}

TEST_F(StoreCommands, QueueAddWithoutTargetIsAUsageError) {
  EXPECT_EQ(run({"--json", "queue", "add"}), 2);
  EXPECT_EQ(only_json()["message"], "queue add needs a target");
  EXPECT_FALSE(std::filesystem::exists(history_db_path()));
}

TEST_F(StoreCommands, QueueActionsReportABrokenStore) {
  break_store();
  const std::vector<std::vector<std::string>> actions = {
      {"--json", "queue", "add", "http://x.invalid/"}, {"--json", "queue", "pause", "1"},
      {"--json", "queue", "resume", "1"},              {"--json", "queue", "remove", "--all"},
      {"--json", "queue", "run"},                      {"--json", "queue", "list"}};
  for (const auto& args : actions) {
    sink_->lines.clear();
    EXPECT_EQ(run(args), 1) << args[2];
    auto j = only_json();
    EXPECT_EQ(j["event"], "error");
    EXPECT_EQ(j["message"], broken_store_message()) << args[2];
  }
}

// One row the store cannot read makes the list an error, not a shorter list.
TEST_F(StoreCommands, QueueListReportsAMalformedRow) {
  EXPECT_EQ(run({"--json", "queue", "add", "http://x.invalid/1"}), 0);
  {
    HistoryStore s = store();
    auto conn = s.lock();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE((*conn)->execute_batch("UPDATE queue_jobs SET priority = 'high'").ok());
  }
  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "queue", "list"}), 1);
  auto j = only_json();
  EXPECT_EQ(j["event"], "error");
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("sqlite error: ")) << j.dump();
}

TEST_F(StoreCommands, QueueOfflineStoresNothing) {
  app().offline = true;
  EXPECT_EQ(run({"--json", "queue", "add", "http://x.invalid/"}), 0);
  EXPECT_EQ(only_json()["job_id"], 0);
  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "queue", "remove", "--all"}), 0);
  EXPECT_EQ(only_json()["removed"], 0);
  EXPECT_FALSE(std::filesystem::exists(history_db_path()));
}

TEST(ParseJobIds, SignedDecimalWordsOnly) {
  const std::vector<std::string> words = {"3",  "abc", "+7", "-2", "", "+", "-", " 4", "5 ", "+-1",
                                          "9223372036854775807", "9223372036854775808",
                                          "-9223372036854775808", "0x10", "12a"};
  EXPECT_EQ(parse_job_ids(words),
            (std::vector<std::int64_t>{3, 7, -2, INT64_MAX, INT64_MIN}));
}

}  // namespace
}  // namespace korvel::test
