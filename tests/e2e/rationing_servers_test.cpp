// Real servers configured as download sites ration their visitors: nginx with
// limit_conn and limit_req (answering 503, or 429), lighttpd with
// server.max-connections. korvel with its default options gets the exact file
// from each, in no more time than one connection at the server's rate would
// take, in a bounded number of requests, and leaves the server answering new
// requests again soon.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "download_harness.h"
#include "support/lighttpd_server.h"
#include "support/nginx_server.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1 << 20;

struct Rationed {
  KorvelRun run;
  double seconds = 0.0;
  std::optional<FirstAnswer> next_answer;  // new requests', right after
};

// Serves a file of `mib` MiB and a small one, downloads the file with
// korvel's defaults, checks it is whole, then asks the server for the small one
// until it is served.
template <class Server>
Rationed download_from(Server& server, std::uint64_t mib) {
  const fs::path served = write_pattern_file(server.root() / "f.bin", mib * MiB);
  write_file(server.root() / "small.txt", "small");
  KorvelEnv env;
  Rationed r;
  const auto start = std::chrono::steady_clock::now();
  r.run = env.run({"--quiet", server.url("f.bin")});
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.next_answer = first_success(server.port(), "/small.txt", std::chrono::milliseconds(3000));
  EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
  EXPECT_TRUE(read_file(env.work() / "f.bin") == read_file(served)) << "the file differs from the server's";
  return r;
}

// New requests right after korvel ended were served (a 200) within `seconds`:
// a rationing server may refuse the first while its count drains, but not
// for longer than its own rate says.
void expect_served_again_within(const Rationed& r, double seconds) {
  ASSERT_TRUE(r.next_answer) << "no answer to new requests";
  EXPECT_EQ(r.next_answer->status, 200);
  EXPECT_LT(r.next_answer->seconds, seconds);
}

class RationingNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  }
};

// Sites that ration often say when to come back; "Retry-After: 0" makes every
// busy wait end at once, so only the connections that deliver keep the
// transfer going.
constexpr const char* kRetryAtOnce = "add_header Retry-After 0 always;\n";

// limit_conn 2 and 1 per address, with a rate per connection: the connections
// past the limit get 503. The transfers last past the watchdog's grace, so
// its recycles come while the server refuses. nginx sends a second's worth of
// every answer at once, so the limit holds only for rows larger than that:
// the 320 KiB rows of 5 MiB at 256 KiB/s keep two connections (or one) busy
// for 10 s (20 s), while the others' busy waits, told to end at once, are
// soon spent.
TEST_F(RationingNginx, ConnectionsPerAddress) {
  const struct {
    int limit;
    const char* rate;
    double bytes_per_second;
    std::uint64_t mib;
    const char* extra;
  } cases[] = {{2, "512k", 0.5 * MiB, 4, ""},
               {2, "512k", 0.5 * MiB, 4, kRetryAtOnce},
               {2, "256k", 0.25 * MiB, 5, kRetryAtOnce},
               {1, "1m", 1.0 * MiB, 6, kRetryAtOnce},
               {1, "256k", 0.25 * MiB, 5, kRetryAtOnce}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " " << c.rate << " " << c.extra);
    NginxServer nginx(std::string(c.extra) + "limit_conn perip " + std::to_string(c.limit) +
                          ";\nlimit_rate " + c.rate + ";",
                      "limit_conn_zone $binary_remote_addr zone=perip:1m;");
    ASSERT_TRUE(nginx.started());
    const Rationed r = download_from(nginx, c.mib);
    // No slower than one connection at the server's rate, give or take a second.
    EXPECT_LT(r.seconds, static_cast<double>(c.mib * MiB) / c.bytes_per_second + 1.0);
    EXPECT_LE(nginx.log().size(), 60u);
    expect_served_again_within(r, 0.5);
  }
}

// limit_conn 2 per address over two URLs of the file on that server (the
// typed one and a --mirror): the connections past the limit get 503 while
// the others deliver. That is the server rationing its visitors, not a
// fault of the URL that was refused: the transfer keeps fewer connections,
// and both URLs go on serving rows to the end (5-6 ranges each after their
// first 503 seen). A URL given up at its first 503, or rested as if it had
// failed, serves 1-2 after it, beside a storm of 503s.
TEST_F(RationingNginx, ConnectionsPerAddressOverTwoUrls) {
  constexpr std::uint64_t kMib = 5;
  NginxServer nginx(std::string(kRetryAtOnce) + "limit_conn perip 2;\nlimit_rate 256k;",
                    "limit_conn_zone $binary_remote_addr zone=perip:1m;");
  ASSERT_TRUE(nginx.started());
  const fs::path served = write_pattern_file(nginx.root() / "f.bin", kMib * MiB);
  fs::copy_file(served, nginx.root() / "g.bin");
  KorvelEnv env;
  const KorvelRun run = env.run({"--quiet", nginx.url("f.bin"), "--mirror", nginx.url("g.bin")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(read_file(env.work() / "f.bin") == read_file(served)) << "the file differs from the server's";
  std::map<std::string, std::size_t> served_after;  // ranges a URL served after its first 503
  std::set<std::string> refused;
  for (const NginxLogEntry& e : nginx.log()) {
    if (e.status == 503) refused.insert(e.uri);
    if (e.status == 206 && refused.count(e.uri)) ++served_after[e.uri];
  }
  for (const char* uri : {"/f.bin", "/g.bin"}) {
    SCOPED_TRACE(uri);
    ASSERT_TRUE(refused.count(uri)) << "never refused: the limit was not met";
    EXPECT_GE(served_after[uri], 4u) << "ranges served after its first 503";
  }
}

// A mirror on its own server serving two connections per address
// (limit_conn 2, 503 past it) beside a typed URL that serves every
// connection, both at 256 KiB/s per connection: the mirror's refusals cost
// the mirror only. Its refused rows go to the typed URL at once, which keeps
// connections beyond the first wave, and the file comes about as fast as
// from the typed URL alone (2 s; the code before held the typed URL to the
// connections then delivering and made the refused rows wait, 4-5 s).
TEST_F(RationingNginx, AMirrorThatRationsCostsOnlyThatMirror) {
  constexpr std::uint64_t kMib = 8;
  NginxServer typed("limit_rate 256k;");
  NginxServer mirror("limit_conn perip 2;\nlimit_conn_status 503;\nlimit_rate 256k;",
                     "limit_conn_zone $binary_remote_addr zone=perip:1m;");
  ASSERT_TRUE(typed.started());
  ASSERT_TRUE(mirror.started());
  const fs::path served = write_pattern_file(typed.root() / "f.bin", kMib * MiB);
  fs::copy_file(served, mirror.root() / "f.bin");
  KorvelEnv env;
  const auto start = std::chrono::steady_clock::now();
  const KorvelRun run = env.run({"--quiet", typed.url("f.bin"), "--mirror", mirror.url("f.bin")});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(read_file(env.work() / "f.bin") == read_file(served)) << "the file differs from the server's";
  std::size_t refused = 0;
  for (const NginxLogEntry& e : mirror.log()) refused += e.status == 503;
  ASSERT_GE(refused, 1u) << "never refused: the limit was not met";
  std::set<long> typed_connections;
  for (const NginxLogEntry& e : typed.log()) typed_connections.insert(e.connection);
  EXPECT_GE(typed_connections.size(), 10u) << "connections the typed URL served";
  EXPECT_LT(seconds, 3.5);
}

// limit_req 5 requests a second with a burst of 10, answering 503 or 429
// past it (and holding the requests within the burst back to that rate);
// 2 MiB/s per connection, so one connection takes 3 s for 6 MiB. Every request
// costs a fifth of a second here: 60 requests at most, and 12 s, with half as
// much again for the sanitizer build on two cores shared with other work.
TEST_F(RationingNginx, FiveRequestsASecondWithABurstOfTen) {
  for (const char* status : {"503", "429"}) {
    SCOPED_TRACE(status);
    NginxServer nginx(std::string(kRetryAtOnce) + "limit_req zone=rate burst=10;\nlimit_req_status " + status +
                          ";\nlimit_rate 2m;",
                      "limit_req_zone $binary_remote_addr zone=rate:1m rate=5r/s;");
    ASSERT_TRUE(nginx.started());
    const Rationed r = download_from(nginx, 6);
    EXPECT_LT(r.seconds, 1.5 * 60 / 5.0);
    EXPECT_LE(nginx.log().size(), 60u);
    // The bucket of requests drains at 5 a second: at most its two seconds.
    expect_served_again_within(r, 2.5);
  }
}

// limit_req 5 requests a second with a burst of 10 served at once (nodelay)
// and 503 past it, without Retry-After, as download sites set it; 2 MiB/s per
// connection, so one connection takes 4 s for 8 MiB. Refused connections back
// off and lower the count of connections: the requests stay near what the
// limiter grants, and the file takes at most four times one connection's time
// (the sanitizer build on two cores shared with other work takes just over three).
TEST_F(RationingNginx, BurstServedAtOnceThenRefused) {
  NginxServer nginx("limit_req zone=rate burst=10 nodelay;\nlimit_rate 2m;",
                    "limit_req_zone $binary_remote_addr zone=rate:1m rate=5r/s;");
  ASSERT_TRUE(nginx.started());
  const Rationed r = download_from(nginx, 8);
  EXPECT_LT(r.seconds, 4 * 8 / 2.0);
  EXPECT_LE(nginx.log().size(), 80u);
  std::size_t refused = 0;
  for (const NginxLogEntry& e : nginx.log()) refused += e.status == 503;
  EXPECT_LE(refused, 50u);
  expect_served_again_within(r, 2.5);
}

// lighttpd accepts two connections and leaves the others in its queue; every
// connection gets 1 MiB/s, so one connection takes 4 s for the 4 MiB. korvel
// takes 3-4 s and 45-65 requests, each connection it gives up after a second
// in the queue costing one; the bounds (five times one connection's time)
// leave room for the sanitizer build on two cores shared with other work,
// which takes up to 12 s (the code before this work stalled for 30 s and
// failed, after 108 requests).
TEST(RationingLighttpd, TwoConnectionsAtATime) {
  if (!LighttpdServer::available()) GTEST_SKIP() << "lighttpd is not installed";
  LighttpdServer lighttpd("server.max-connections = 2\nconnection.kbytes-per-second = 1024");
  ASSERT_TRUE(lighttpd.started());
  const Rationed r = download_from(lighttpd, 4);
  expect_served_again_within(r, 1.0);
  lighttpd.stop();
  const std::size_t requests = lighttpd.log().size();
  EXPECT_LT(r.seconds, 5 * 4.0) << requests << " requests";
  EXPECT_LE(requests, 90u);
}

// lighttpd serving one connection at a time and closing each after its
// answer, taking a new connection from its queue about once a second: the
// others wait there with their requests sent, and every request korvel makes
// goes on a new connection at the back of that queue. A second connection
// brings nothing there; asking a waiting row again only queues the same bytes
// twice. The transfer holds to the connection served: no byte comes twice,
// in a handful of requests (the code before asked 14 of 32 ranges again
// while their first requests still waited, had bytes sent twice and took
// five times one connection's time).
TEST(RationingLighttpd, OneBodyAtATimeSendsNoByteTwice) {
  if (!LighttpdServer::available()) GTEST_SKIP() << "lighttpd is not installed";
  LighttpdServer lighttpd(
      "server.max-connections = 1\nserver.max-keep-alive-requests = 0\nconnection.kbytes-per-second = 1024");
  ASSERT_TRUE(lighttpd.started());
  const Rationed r = download_from(lighttpd, 4);
  lighttpd.stop();
  std::multimap<std::uint64_t, std::uint64_t> sent;  // first byte -> bytes sent from it
  std::string requests;
  std::size_t count = 0;
  for (const LighttpdLogEntry& e : lighttpd.log()) {
    if (e.uri != "/f.bin") continue;
    ++count;
    requests += e.range + " " + std::to_string(e.status) + " " + std::to_string(e.bytes_sent) + "\n";
    // The probe's one byte is asked for before any row.
    if (e.bytes_sent <= 0 || e.range == "bytes=0-0") continue;
    const std::uint64_t from = e.range.rfind("bytes=", 0) == 0 ? std::stoull(e.range.substr(6)) : 0;
    sent.emplace(from, static_cast<std::uint64_t>(e.bytes_sent));
  }
  std::uint64_t end = 0;
  for (const auto& [from, n] : sent) {
    EXPECT_GE(from, end) << "bytes sent twice from " << from << "\n" << requests;
    end = std::max(end, from + n);
  }
  EXPECT_LE(count, 24u) << requests;
  EXPECT_LT(r.seconds, 5 * 4.0) << requests;
}

// The same server with a file of 2 MiB: the first row comes on the
// connection the server takes first, while the others wait in its queue
// until they are given up. The connection just served is free then, and the
// server serves one body at a time: it asks for all that remains, at once,
// in one request. The code before left it idle while the last connection
// given up waited out its pause holding a row, then ran both, and the rest
// came in four requests, each waiting a second in the queue.
TEST(RationingLighttpd, OneBodyAtATimeTheRestComesInOneRequest) {
  if (!LighttpdServer::available()) GTEST_SKIP() << "lighttpd is not installed";
  LighttpdServer lighttpd(
      "server.max-connections = 1\nserver.max-keep-alive-requests = 0\nconnection.kbytes-per-second = 1024");
  ASSERT_TRUE(lighttpd.started());
  download_from(lighttpd, 2);
  lighttpd.stop();
  std::string requests;
  std::size_t with_bytes = 0;
  for (const LighttpdLogEntry& e : lighttpd.log()) {
    if (e.uri != "/f.bin") continue;
    requests += e.range + " " + std::to_string(e.status) + " " + std::to_string(e.bytes_sent) + "\n";
    if (e.bytes_sent > 0 && e.range != "bytes=0-0") ++with_bytes;
  }
  // The first row, the rest; a third when the server took one more queued
  // connection before it was given up.
  EXPECT_LE(with_bytes, 3u) << requests;
}

// The fault server scripting a server that serves one connection at a time
// and closes each after its answer: of the first four requests one is
// answered, the other three wait in its queue for good. korvel runs with four
// connections over a file of four rows.
class OneConnectionAtATime : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kRow = 128 << 10;
  static constexpr std::uint64_t kSize = 4 * kRow;

  // `first`: the answer the server gives the connection it serves.
  static nlohmann::json scenario(nlohmann::json first) {
    const nlohmann::json served = {{"body_size", kSize}, {"ranges", true}, {"close", true}};
    nlohmann::json queued = served;
    queued["delay_headers"] = 30;
    for (auto& [key, value] : served.items()) first.emplace(key, value);
    return {{"routes", {{"/f.bin", nlohmann::json::array({served, first, queued, queued, queued, served})}}}};
  }

  // The probe, the first four requests, and one request for all that remains,
  // through the file's last byte; the file whole.
  static void expect_the_rest_in_one_request(const TestServer& server, const KorvelEnv& env, const KorvelRun& run) {
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(read_file(env.work() / "f.bin") == TestServer::generated(0, kSize)) << "the file differs";
    const std::vector<LoggedRequest> log = server.requests_for("/f.bin");
    std::string ranges;
    for (const LoggedRequest& q : log) ranges += q.header("range").value_or("(none)") + "\n";
    ASSERT_EQ(log.size(), 6u) << ranges;
    const std::string last = log.back().header("range").value_or("");
    const bool to_the_end = last.ends_with("-") || last.ends_with("-" + std::to_string(kSize - 1));
    EXPECT_TRUE(to_the_end) << ranges;
  }
};

// The served connection's head comes 1.2 s after its request. The others'
// waits are up a second after theirs, once another connection delivers: their
// rows go to the connection that delivers soon after its bytes come, not at
// their next look a second later (the code before asked again 0.8 s after
// the served head).
TEST_F(OneConnectionAtATime, QueuedConnectionsGiveWaySoonAfterTheServedOneDelivers) {
  constexpr double kHeadAfter = 1.2;
  TestServer server(scenario({{"delay_headers", kHeadAfter}}));
  KorvelEnv env;
  const KorvelRun run = env.run({"--quiet", "-c", "4", server.url("/f.bin")});
  expect_the_rest_in_one_request(server, env, run);
  const std::vector<LoggedRequest> log = server.requests_for("/f.bin");
  ASSERT_EQ(log.size(), 6u);
  EXPECT_LT(log[5].t - (log[1].t + kHeadAfter), 0.5);
}

// The served answer brings its row in 0.75 s; the others are answered 503
// at 0.78 s, while it delivers: the server's limit. korvel is stopped from
// about 0.5 s to 0.87 s and sees the end and the refusals at once when it
// goes on (before its own wait for their heads is up, at 1 s).
// The refused connections give their rows back before the one just served
// asks again, and it asks for all that remains in one request. The code
// before had it take the next row alone, then ask again for the rest (each
// request one more connection such a server would queue).
TEST_F(OneConnectionAtATime, EndsSeenTogetherLeaveTheRestToOneRequest) {
  nlohmann::json scenario_json = scenario({{"rate", static_cast<std::uint64_t>(kRow / 0.75)}});
  nlohmann::json& answers = scenario_json["routes"]["/f.bin"];
  for (std::size_t i = 2; i <= 4; ++i) {
    answers[i] = {{"status", 503}, {"body", "busy"}, {"close", true}, {"delay_headers", 0.78}};
  }
  TestServer server(scenario_json);
  KorvelEnv env;
  const pid_t pid = env.start({"--quiet", "-c", "4", server.url("/f.bin")});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(poll_until([&] { return server.requests_for("/f.bin").size() >= 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(pid, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ::kill(pid, SIGCONT);
  const KorvelRun run = env.finish(pid);
  expect_the_rest_in_one_request(server, env, run);
}

}  // namespace
}  // namespace korvel::test
