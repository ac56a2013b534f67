// Servers that throttle each connection, as ISPs and download sites do: after
// its first bytes (nginx limit_rate_after), after its first seconds, and one
// connection in sixteen from its start. korvel with its default options
// replaces the throttled connections by fresh ones: it gets the exact file in
// well under the time the same transfer takes without its watchdog, and in a
// bounded number of requests; where the server refuses the replacements, the
// connections it serves stay. A slow primary gives way to a fast mirror.
//
// The time without the watchdog is bounded below by the servers' rates: a
// connection keeps its row until it is done, and the slowest row cannot end
// sooner than its throttled bytes allow. (Measured with the watchdog off, the
// cases after the first bytes, one in sixteen and after the first seconds took
// 50 s, 46 s and 96 s.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "download_harness.h"
#include "support/nginx_server.h"
#include "support/test_server.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kKiB = 1 << 10;
constexpr std::uint64_t kMiB = 1 << 20;

struct Timed {
  KorvelRun run;
  double seconds = 0.0;
  std::string file;  // what korvel wrote
};

// korvel with its default options, `args` before the URL.
Timed timed_run(std::vector<std::string> args) {
  KorvelEnv env;
  const auto start = std::chrono::steady_clock::now();
  args.insert(args.begin(), "--quiet");
  Timed t;
  t.run = env.run(args);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(t.run.status, 0) << t.run.out << t.run.err;
  t.file = read_file(env.work() / "f.bin");
  return t;
}

// Throttled by nginx: after the first 512 KiB of every answer each connection
// gets 32 KiB/s (limit_rate_after with limit_rate), so a 2 MiB row takes 48 s
// on one connection.
TEST(ThrottledNginx, ConnectionsThrottledAfterTheirFirstBytesAreReplaced) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx("limit_rate_after 512k;\nlimit_rate 32k;");
  ASSERT_TRUE(nginx.started());
  const fs::path served = write_pattern_file(nginx.root() / "f.bin", 32 * kMiB);
  const double without_watchdog = (2 * kMiB - 512 * kKiB) / (32.0 * kKiB);
  const Timed t = timed_run({nginx.url("f.bin")});
  EXPECT_TRUE(t.file == read_file(served)) << "the file differs from the server's";
  EXPECT_LT(t.seconds, 0.5 * without_watchdog);
  EXPECT_LE(nginx.log().size(), 400u);
}

// A server that throttles every connection after its first 256 KiB and
// serves no more than 16 at once (503 past them): every replacement is
// refused, and one refusal ends a recycle, so the 16 connections it serves
// keep their rows. One connection's 256 KiB left at 32 KiB/s take 8 s.
TEST(ThrottledNginx, RefusedReplacementsEndTheRecycle) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  NginxServer nginx("limit_conn perip 16;\nlimit_rate_after 256k;\nlimit_rate 32k;",
                    "limit_conn_zone $binary_remote_addr zone=perip:1m;");
  ASSERT_TRUE(nginx.started());
  const fs::path served = write_pattern_file(nginx.root() / "f.bin", 8 * kMiB);
  const Timed t = timed_run({nginx.url("f.bin")});
  EXPECT_TRUE(t.file == read_file(served)) << "the file differs from the server's";
  std::size_t refused = 0;
  for (const NginxLogEntry& e : nginx.log()) refused += e.status == 503;
  EXPECT_LE(refused, 10u);
  EXPECT_LT(t.seconds, 20.0);
}

// Throttled by the fault server: one connection (the fifth) at 2 KiB/s from
// its start while the others go at full speed, so the 64 KiB or more left to
// it once the others have split its row take 32 s; and every connection at
// 256 KiB/s for its first 2 s, then at 8 KiB/s, so the 1 MiB rows, half of
// each left after 2 s, take 64 s. With its slow connection replaced the first
// took up to 15 s under ASan on two cores shared with a CPU hog and other
// tests, so a kept connection's time is far enough above it to bound it.
TEST(ThrottledFaultServer, ThrottledConnectionsAreReplaced) {
  const struct {
    const char* name;
    nlohmann::json throttle;
    std::uint64_t size;
    double without_watchdog;  // seconds at least
    double share;             // of that korvel may take
    std::size_t most_requests;
  } cases[] = {
      {"one connection in sixteen", {{"rate", 2 * kKiB}, {"rate_connections", {5}}}, 32 * kMiB,
       64 * kKiB / (2.0 * kKiB), 0.7, 200},
      {"after its first 2 s", {{"rate", 256 * kKiB}, {"slow_after_seconds", 2}, {"slow_rate", 8 * kKiB}},
       16 * kMiB, (kMiB - 2 * 256 * kKiB) / (8.0 * kKiB), 0.4, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json answer = c.throttle;
    answer["body_size"] = c.size;
    answer["ranges"] = true;
    TestServer server(nlohmann::json{{"routes", {{"/f.bin", answer}}}});
    const Timed t = timed_run({server.url("/f.bin")});
    EXPECT_TRUE(t.file == TestServer::generated(0, c.size)) << "the file differs from the server's";
    EXPECT_LT(t.seconds, c.share * c.without_watchdog);
    EXPECT_LE(server.requests_for("/f.bin").size(), c.most_requests);
  }
}

// A slow primary (64 KiB/s per connection) and a fast mirror of the same file
// that answers at most 256 KiB a request, so that every connection asks again
// often: once the speeds are known, rows and requests go to the mirror, and
// the primary sees little more than the first wave. (Measured under ASan on a
// loaded machine: 4-8 s and at most 13 requests to the primary; spread over
// both URLs round-robin, 14-20 s and 28-39 requests to the primary.) The
// requests tell the two apart; the time does not on a machine loaded enough
// (14-15 s seen with every core busy), so it is not a bound here.
TEST(ThrottledFaultServer, SlowPrimaryGivesWayToAFastMirror) {
  constexpr std::uint64_t kSize = 16 * kMiB;
  TestServer server(nlohmann::json{
      {"routes",
       {{"/slow/f.bin", {{"body_size", kSize}, {"ranges", true}, {"rate", 64 * kKiB}}},
        {"/fast/f.bin", {{"body_size", kSize}, {"ranges", true}, {"range_cap", 256 * kKiB}}}}}});
  const Timed t = timed_run({server.url("/slow/f.bin"), "--mirror", server.url("/fast/f.bin")});
  EXPECT_TRUE(t.file == TestServer::generated(0, kSize)) << "the file differs from the server's";
  EXPECT_LE(server.requests_for("/slow/f.bin").size(), 20u);
  EXPECT_LE(server.requests_for("/fast/f.bin").size(), 200u);
}

}  // namespace
}  // namespace korvel::test
