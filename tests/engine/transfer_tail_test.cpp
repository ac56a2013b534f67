// The transfer's last rows, end to end against the fault-injecting loopback
// server: a connection left behind on a link the others have left is taken
// over by a fresh connection where that pays, once, and no more where a
// fresh connection brings no more than the one it replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "transfer_fixture.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using test::TestServer;

// How many requests came on connections other than `first`.
std::size_t on_other_connections(const std::vector<test::LoggedRequest>& log, const std::set<int>& first) {
  return static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(), [&](const test::LoggedRequest& q) { return !first.contains(q.conn); }));
}

// Sixteen rows of 96 KiB (too short to split), each connection of the first
// ones held to 64 KiB/s as a sender paces the share of a link sixteen
// connections had, two of them to 20 KiB/s (not slow enough beside the
// others to be taken over), so that their rows are left last while the
// others' connections stand idle. Where a fresh connection starts at what
// the link has free, each of the two rows is taken over by one, one after
// the other; where every connection is held to its own rate by the server
// (a fresh one to 20 KiB/s too), the first fresh connection brings no more,
// and the second row is left to its holder.
TEST(TransferTail, RowsLeftBehindGoToAFreshConnectionWhereThatPays) {
  constexpr std::uint64_t kRow = 96 << 10;
  constexpr std::uint64_t kSize = 16 * kRow;
  constexpr int kFirst = 17;  // the probe's connection and the first wave's
  struct Case {
    const char* name;
    bool fresh_fast;
    std::size_t fresh_requests;
  };
  const Case cases[] = {{"a fresh connection goes at what the link has free", true, 2},
                        {"every connection held to its own rate", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json file = {{"body_size", kSize}, {"ranges", true}};
    json shared = file, behind = file, fresh = file;
    shared["rate"] = 64 << 10;
    behind["rate"] = 20 << 10;
    if (c.fresh_fast) {
      json first = json::array();
      for (int conn = 1; conn <= kFirst; ++conn) first.push_back(conn);
      shared["rate_connections"] = behind["rate_connections"] = first;
    } else {
      fresh["rate"] = 20 << 10;
    }
    json answers = json::array({file});  // the probe's
    for (int i = 0; i < 16; ++i) answers.push_back(i == 4 || i == 9 ? behind : shared);
    answers.push_back(fresh);
    TestServer server(json{{"routes", {{"/f", answers}}}, {"backlog", 128}});
    test::TempDir dir;
    test::RecordingProgressSink sink;
    const auto run = test::run_transfer_once(test::request_to(server.url("/f"), dir / "f.bin", 16), sink);
    const DownloadOutcome& out = test::outcome_of(run);
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_EQ(test::read_file(dir / "f.bin"), TestServer::generated(0, kSize));
    const std::vector<test::LoggedRequest> log = server.requests_for("/f");
    std::set<int> first;
    for (std::size_t i = 0; i < log.size() && i < static_cast<std::size_t>(kFirst); ++i) first.insert(log[i].conn);
    ASSERT_LE(*first.rbegin(), kFirst) << "the first wave's connections are not those held to their share";
    EXPECT_EQ(on_other_connections(log, first), c.fresh_requests);
    EXPECT_EQ(log.size(), static_cast<std::size_t>(kFirst) + c.fresh_requests);
  }
}

}  // namespace
}  // namespace korvel
