#include "app/transfer_lines.h"

#include <gtest/gtest.h>

#include <limits>

#include "events/event_json.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

KRVConfig config(std::string watchdog, std::optional<std::string> anti_throttle) {
  KRVConfig c;
  c.watchdog = std::move(watchdog);
  c.anti_throttle = std::move(anti_throttle);
  return c;
}

TEST(TransferLines, WatchdogStateText) {
  EXPECT_EQ(watchdog_state_text(config(" OFF ", "4MBps"), 16), "Watchdog: Off");
  EXPECT_EQ(watchdog_state_text(config("V1", "4MBps"), 16),
            "Watchdog v1: <4.0 MB/s (cycles: 0, 16 streams)");
  EXPECT_EQ(watchdog_state_text(config("v2", "2048"), 0),
            "Watchdog v2: <2.0 KB/s (cycles: 0, 0 streams)");
  EXPECT_EQ(watchdog_state_text(config("v9", "512"), 40),
            "Watchdog v2: <512 B/s (cycles: 0, 40 streams)");
  EXPECT_EQ(watchdog_state_text(config("v2", "nonsense"), -5),
            "Watchdog v2: <0 B/s (cycles: 0, -5 streams)");
  EXPECT_EQ(watchdog_state_text(config("v2", std::nullopt), 8),
            "Watchdog v2: <0 B/s (cycles: 0, 8 streams)");
}

TEST(TransferLines, ClosingProgressLineKeysAndValues) {
  ClosingProgress p;
  p.timestamp = 1700000000.5;
  p.title = "a?b.iso";
  p.first = FirstProgress{3000, 1000, 333};
  p.cli_connections = 0;
  p.watchdog_state = "Watchdog: Off";
  EXPECT_EQ(event_to_json_line(closing_progress_record(p)),
            "{\"event\": \"progress\", \"timestamp\": 1700000000.5, \"title\": \"a?b.iso\", "
            "\"downloaded_bytes\": 1000, \"total_bytes\": 3000, \"percent\": 33.33, "
            "\"speed_bps\": 333.0, \"eta_seconds\": 6.0, \"connections\": 1, \"peer_count\": null, "
            "\"watchdog_state\": \"Watchdog: Off\", \"file_progress\": [], \"connection_speeds\": []}\n");
}

TEST(TransferLines, ClosingProgressEdgeValues) {
  const struct {
    FirstProgress first;
    std::int64_t connections;
    const char* expect_part;
  } cases[] = {
      // no total: percent 0.0, no eta
      {{std::nullopt, 10, 5}, 40,
       "\"total_bytes\": null, \"percent\": 0.0, \"speed_bps\": 5.0, \"eta_seconds\": null, \"connections\": 16"},
      // total 0
      {{0, 0, 5}, 16, "\"total_bytes\": 0, \"percent\": 0.0, \"speed_bps\": 5.0, \"eta_seconds\": null"},
      // speed 0: a percent, no eta
      {{200, 50, 0}, 4, "\"percent\": 25.0, \"speed_bps\": 0.0, \"eta_seconds\": null, \"connections\": 4"},
      // more than the total: eta never negative
      {{100, 150, 10}, 4, "\"percent\": 150.0, \"speed_bps\": 10.0, \"eta_seconds\": 0.0"},
      // a total above the signed range is null
      {{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 1}, 4,
       "\"downloaded_bytes\": 9223372036854775807, \"total_bytes\": null, \"percent\": 0.0"},
  };
  for (const auto& c : cases) {
    ClosingProgress p;
    p.first = c.first;
    p.cli_connections = c.connections;
    const std::string line = event_to_json_line(closing_progress_record(p));
    EXPECT_NE(line.find(c.expect_part), std::string::npos) << line;
  }
}

TEST(TransferLines, ResultLineKeysInOrder) {
  TargetResult r;
  r.target = "http://127.0.0.1/f.bin";
  r.target_type = "direct";
  r.success = true;
  r.file_path = "out/f.bin";
  r.bytes_downloaded = 1024;
  r.duration = 1.23456;
  r.avg_speed_bps = 829.4449;
  r.exit_code = 0;
  EXPECT_EQ(event_to_json_line(direct_result_record(r, 12.0)),
            "{\"event\": \"result\", \"timestamp\": 12.0, \"target\": \"http://127.0.0.1/f.bin\", "
            "\"target_type\": \"direct\", \"success\": true, \"file_path\": \"out/f.bin\", "
            "\"bytes_downloaded\": 1024, \"duration\": 1.235, \"avg_speed_bps\": 829.44, "
            "\"recycle_count\": 0, \"audio_format_produced\": null, \"checksum_verified\": null, "
            "\"checksum_algo\": null, \"checksum_digest\": null, \"adb_synced\": false, "
            "\"error\": null, \"exit_code\": 0}\n");
}

TEST(TransferLines, ResultLineMasksSecretsInTexts) {
  test::ScopedEnv token("GITHUB_TOKEN", "ghp_supersecretvalue");
  TargetResult r;
  r.target = "http://127.0.0.1/f?t=ghp_supersecretvalue";
  r.error = std::string("failed with ghp_supersecretvalue");
  const std::string line = event_to_json_line(direct_result_record(r, 0.0));
  EXPECT_EQ(line.find("ghp_supersecretvalue"), std::string::npos) << line;
}

// The history row and both result lines come from one TargetResult and agree.
TEST(TransferLines, HistoryRowAndResultLinesShareOneResult) {
  TargetResult r;
  r.target = "http://u:pw@127.0.0.1/f.bin";
  r.target_type = "direct";
  r.dest = std::filesystem::path("out") / "f.bin";
  r.file_path = "out/f.bin";
  r.bytes_downloaded = 2048;
  r.duration = 2.5;
  r.avg_speed_bps = 819.2;
  r.success = true;
  const HistoryEntry row = history_entry(r);
  EXPECT_EQ(row.target, "http://u:***@127.0.0.1/f.bin");
  EXPECT_EQ(row.type, "direct");
  EXPECT_EQ(row.filename, "f.bin");
  EXPECT_EQ(row.path, (std::filesystem::path("out") / "f.bin").string());
  EXPECT_EQ(row.size, 2048);
  EXPECT_EQ(row.duration, 2.5);
  EXPECT_TRUE(row.success);
  EXPECT_FALSE(row.adb);

  const RoadResultRecord json = direct_result_record(r, 1.0);
  const ResultRecord text = text_result_record(r);
  EXPECT_EQ(json.target, row.target);
  EXPECT_EQ(text.target, row.target);
  EXPECT_EQ(text.subcommand, "download");
  EXPECT_EQ(text.target_type, json.target_type);
  EXPECT_EQ(text.bytes_downloaded, json.bytes_downloaded);
  EXPECT_EQ(text.file_path, json.file_path);
  EXPECT_FALSE(json.adb_synced);
}

}  // namespace
}  // namespace korvel
