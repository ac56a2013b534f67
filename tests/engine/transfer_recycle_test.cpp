// The watchdog's recycle end to end against the fault-injecting loopback
// server: the replacements it starts, a few at a time, and what ends it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/test_server.h"
#include "transfer_fixture.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using test::LoggedRequest;
using test::TestServer;

constexpr std::uint64_t kRowKiB = 1024;

// The first byte a request asks for, when it asks for a range.
std::optional<std::uint64_t> range_start(const LoggedRequest& r) {
  const std::optional<std::string> range = r.header("range");
  if (!range || range->rfind("bytes=", 0) != 0) return std::nullopt;
  return std::stoull(range->substr(6));
}

// Every answer of both URLs runs at 512 KiB/s for 0.3 s, then at 32 KiB/s: the
// transfer once went far faster than its four connections go together, so the
// periodic recycle at 5 s queues all four. Each row then has some 80 KiB left,
// which a replacement (on the other URL, fast again for its first 0.3 s)
// brings at once: it finishes the row it took over before its verdict (it
// brought less than four times the replaced connection's rate over its first
// second). Its place in the wave is then free for the next connection, and
// the recycle goes on until every connection is replaced; a recycle left
// waiting for that verdict replaces one and blocks every later one.
TEST(TransferRecycle, AReplacementThatEndsItsRowMakesRoomForTheNext) {
  constexpr std::uint64_t kSize = 1536 * kRowKiB;
  constexpr std::uint64_t kRow = kSize / 4;
  json answers = json::array();
  for (int i = 0; i < 12; ++i) {
    answers.push_back({{"body_size", kSize},
                       {"ranges", true},
                       {"rate", 512 * kRowKiB},
                       {"slows_after", 0.3},
                       {"slow_rate", 32 * kRowKiB}});
  }
  TestServer server(json{{"routes", {{"/a", answers}, {"/b", answers}}}});
  test::TempDir dir;
  DownloadRequest request = test::request_to(server.url("/a"), dir / "f.bin", 4);
  request.mirrors = {server.url("/b")};
  request.min_split = kRow;  // four rows, never split again
  TransferOptions options;
  options.host = "127.0.0.1";
  options.floor_bps = 1000;  // never below it: only the periodic recycle
  options.mode = WatchdogMode::v1;
  options.period_secs = 5.0;
  options.use_profiles = false;
  request.transfer_options = options;
  test::RecordingProgressSink sink;
  auto run = test::run_transfer_once(request, sink);
  const DownloadOutcome& out = test::outcome_of(run);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, kSize));
  ASSERT_GE(sink.count(WatchdogActionType::tier2_pause_unpause), 1u);

  // Requests from inside a row: the replacements (rows are never split again).
  const std::set<std::uint64_t> row_starts = {0, kRow, 2 * kRow, 3 * kRow};
  std::size_t replacements = 0;
  for (const LoggedRequest& r : server.requests()) {
    const std::optional<std::uint64_t> start = range_start(r);
    if (start && r.header("range") != "bytes=0-0" && !row_starts.contains(*start)) ++replacements;
  }
  // A recycle left waiting for the first replacement's verdict starts no
  // second one; how many of the other rows are still worth a replacement when
  // their turn comes depends on the load of the machine.
  EXPECT_GE(replacements, 2u) << "the recycle stopped after its first replacement";
}

}  // namespace
}  // namespace korvel
