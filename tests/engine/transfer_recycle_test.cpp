// The watchdog's recycle end to end against the fault-injecting loopback
// server: the replacements it starts, a few at a time, and what ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

// An answer that runs at 512 KiB/s for its first 0.3 s, then at 32 KiB/s.
json fast_then_slow(std::uint64_t size) {
  return {{"body_size", size},
          {"ranges", true},
          {"rate", 512 * kRowKiB},
          {"slows_after", 0.3},
          {"slow_rate", 32 * kRowKiB}};
}

// Downloads a file of `size` from `typed` with `mirror` over four rows, never
// split again, under a watchdog that recycles only at its period (5 s), and
// checks that the whole file came and a recycle was made.
void download_recycled_at_5s(const std::string& typed, const std::string& mirror, std::uint64_t size) {
  test::TempDir dir;
  DownloadRequest request = test::request_to(typed, dir / "f.bin", 4);
  request.mirrors = {mirror};
  request.min_split = size / 4;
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
  EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, size));
  EXPECT_GE(sink.count(WatchdogActionType::tier2_pause_unpause), 1u);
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
  for (int i = 0; i < 12; ++i) answers.push_back(fast_then_slow(kSize));
  TestServer server(json{{"routes", {{"/a", answers}, {"/b", answers}}}});
  ASSERT_NO_FATAL_FAILURE(download_recycled_at_5s(server.url("/a"), server.url("/b"), kSize));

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

// The mirror turns away what comes after its first wave: it answers 200 with
// the whole file once it has sent 512 KiB (a proxy that begins rationing
// ranges), or 503 past the two requests of its first wave (a server that
// rations requests). The replacement of a connection of the typed URL
// asks the mirror first and meets that: a refusal by another URL than the
// connection's, which costs the mirror (passed over or capped from then on),
// not the recycle: the connection is replaced from the typed URL. A recycle
// that took it for the typed URL's refusal ended there, leaving the typed
// URL's connections at their crawl.
TEST(TransferRecycle, AMirrorThatTurnsAwayAReplacementCostsTheRecycleOneRequest) {
  constexpr std::uint64_t kSize = 1536 * kRowKiB;
  constexpr std::uint64_t kRow = kSize / 4;
  json stops_ranges = fast_then_slow(kSize);
  stops_ranges["switch_after"] = 512 * kRowKiB;
  stops_ranges["then"] = {{"body_size", kSize}, {"rate", 512 * kRowKiB}};
  json rations = fast_then_slow(kSize);
  rations["token_bucket"] = {0.001, 2};
  rations["refusal"] = {{"status", 503}, {"body", "busy"}};
  const struct {
    const char* name;
    json mirror;
  } cases[] = {{"stops serving ranges", stops_ranges}, {"rations its requests", rations}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json typed = json::array();
    for (int i = 0; i < 12; ++i) typed.push_back(fast_then_slow(kSize));
    TestServer typed_server(json{{"routes", {{"/f", typed}}}});
    TestServer mirror_server(json{{"routes", {{"/f", c.mirror}}}});
    ASSERT_NO_FATAL_FAILURE(download_recycled_at_5s(typed_server.url("/f"), mirror_server.url("/f"), kSize));

    // The rows the typed URL's first wave holds, the requests from inside a
    // row (replacements: rows are never split again) on the typed URL, and
    // the first such request on the mirror, which it turned away.
    std::set<std::uint64_t> typed_rows;
    std::vector<std::uint64_t> inside_typed;
    std::optional<std::uint64_t> turned_away;
    for (const TestServer* server : {&typed_server, &mirror_server}) {
      const bool typed_url = server == &typed_server;
      for (const LoggedRequest& r : server->requests_for("/f")) {
        const std::optional<std::uint64_t> start = range_start(r);
        if (!start || r.header("range") == "bytes=0-0") continue;
        if (*start % kRow == 0) {
          if (typed_url) typed_rows.insert(*start);
        } else if (typed_url) {
          inside_typed.push_back(*start);
        } else if (!turned_away) {
          turned_away = *start;
        }
      }
    }
    ASSERT_TRUE(turned_away) << "no replacement asked the mirror";
    const std::uint64_t row = *turned_away - *turned_away % kRow;
    ASSERT_TRUE(typed_rows.contains(row)) << "the mirror turned away a replacement of its own connection";
    EXPECT_TRUE(std::any_of(inside_typed.begin(), inside_typed.end(),
                            [&](std::uint64_t at) { return at - at % kRow == row; }))
        << "the connection whose replacement the mirror turned away was not replaced from the typed URL";
  }
}

}  // namespace
}  // namespace korvel
