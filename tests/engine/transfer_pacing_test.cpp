// Servers whose answers bring little or nothing, end to end against the
// fault-injecting loopback server under the watchdog the download road sets up
// by default: a transfer one of whose connections keeps delivering ends with
// the whole file, one that cannot get anywhere ends with a clear text, and the
// requests stay few either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "paced_download.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using test::download;
using test::PacedRun;
using test::TestServer;

// A server that streams one body at a time: a request that arrives while
// another body streams gets its head, then the connection closes. The
// connections left waiting pause longer and longer while one delivers.
TEST(TransferPacing, OneBodyAtATimeEndsWithTheWholeFile) {
  constexpr std::uint64_t kSize = 2 << 20;
  const json answer = {{"body_size", kSize}, {"ranges", true}, {"rate", 1 << 20}, {"one_body", true}};
  for (std::uint32_t connections : {16u, 4u}) {
    SCOPED_TRACE(connections);
    test::TempDir dir;
    const PacedRun r = download(answer, dir / "f.bin", connections);
    ASSERT_TRUE(r.out.ok) << r.out.error.value_or("");
    EXPECT_EQ(test::read_file(dir / "f.bin"), TestServer::generated(0, kSize));
    EXPECT_LE(r.requests, 200u);
  }
}

// The same server with a real server's listen backlog: every connection is
// taken at once, and each one past the body under way gets a head and no
// byte. Those connections are the server's limit, not faults to try again
// in step with each other: the transfer keeps to the connection that
// delivers, and the requests stay few.
TEST(TransferPacing, OneBodyAtATimeWithAFullBacklogAsksLittle) {
  constexpr std::uint64_t kSize = 2 << 20;
  const json answer = {{"body_size", kSize}, {"ranges", true}, {"rate", 1 << 20}, {"one_body", true}};
  struct Case {
    std::uint32_t connections;
    std::size_t most_requests;  // the probe's included
  };
  // The probe, the first request of each connection, one request for all the
  // one that delivers can take once it is held to itself, and a try of one
  // more connection. Asked row by row, the rest takes a request per row; each
  // connection turned away before the first had delivered 64 KiB, asked again.
  const Case cases[] = {{16, 16 + 4}, {8, 8 + 4}, {4, 4 + 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connections);
    test::TempDir dir;
    const PacedRun r = download(answer, dir / "f.bin", c.connections, {}, 128);
    ASSERT_TRUE(r.out.ok) << r.out.error.value_or("");
    EXPECT_EQ(test::read_file(dir / "f.bin"), TestServer::generated(0, kSize));
    EXPECT_LE(r.requests, c.most_requests);
  }
}

// Seconds from the request at `at` to the next request for the same row
// start; nullopt when none came.
std::optional<double> asked_again_after(const std::vector<test::LoggedRequest>& log, std::size_t at) {
  const auto start_of = [](const test::LoggedRequest& q) {
    const std::string range = q.header("range").value_or("");
    return range.substr(0, range.find('-'));
  };
  for (std::size_t i = at + 1; i < log.size(); ++i) {
    if (start_of(log[i]) == start_of(log[at])) return log[i].t - log[at].t;
  }
  return std::nullopt;
}

// Answers of the first wave closed right after their heads while the other
// connections to the server stream: faults of those connections, not the
// server rationing, as long as it serves more connections than it turned
// away. Each row is asked for again at once. Taken for rationing, a row
// waited for a connection to come free (2 s, as the other rows of 2 MiB take
// at 1 MiB/s), and the transfer kept only the connections streaming at that
// moment (the second of two closes, before the count of turned-away ones).
// The server takes every connection at once, as real ones do: with a small
// listen backlog a loaded machine leaves a connection asking again waiting a
// second for its SYN to go again.
TEST(TransferPacing, HeadsWithoutABodyAmongManyServedAreAskedAgainAtOnce) {
  constexpr std::uint64_t kSize = 32 << 20;
  const json served = {{"body_size", kSize}, {"ranges", true}, {"rate", 1 << 20}};
  const json closed = {{"body_size", kSize}, {"ranges", true}, {"head_only", true}};
  const struct {
    const char* name;
    int served_before;  // answers of the first wave before the closed ones
    int closed;
  } cases[] = {{"one closed, the last of the wave", 15, 1}, {"two closed among many", 8, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answers = json::array({served});  // the probe's
    for (int i = 0; i < c.served_before; ++i) answers.push_back(served);
    for (int i = 0; i < c.closed; ++i) answers.push_back(closed);
    answers.push_back(served);
    test::TempDir dir;
    const PacedRun r = download(answers, dir / "f.bin", 16, {}, 128);
    ASSERT_TRUE(r.out.ok) << r.out.error.value_or("");
    EXPECT_EQ(test::read_file(dir / "f.bin"), TestServer::generated(0, kSize));
    const std::size_t first_closed = 1 + static_cast<std::size_t>(c.served_before);
    ASSERT_GE(r.log.size(), first_closed + c.closed + 1);
    for (std::size_t at = first_closed; at < first_closed + c.closed; ++at) {
      SCOPED_TRACE(at);
      const std::optional<double> again = asked_again_after(r.log, at);
      ASSERT_TRUE(again) << "the row of the answer without a body was never asked for again";
      EXPECT_LT(*again, 0.5);
    }
  }
}

// Accept-Ranges: bytes, and yet every request gets 200 with the whole file:
// the first worker becomes the single stream, and the answers of the workers
// whose rows it replaced do not count against the transfer.
TEST(TransferPacing, ServerThatIgnoresRangesEndsAsOneStream) {
  constexpr std::uint64_t kSize = 4000000;
  const json answer = {{"body_size", kSize}, {"headers", {{"Accept-Ranges", "bytes"}}}, {"rate", 2000000}};
  for (std::uint32_t connections : {16u, 12u, 4u}) {
    SCOPED_TRACE(connections);
    test::TempDir dir;
    const PacedRun r = download(answer, dir / "f.bin", connections);
    ASSERT_TRUE(r.out.ok) << r.out.error.value_or("");
    EXPECT_EQ(test::read_file(dir / "f.bin"), TestServer::generated(0, kSize));
    EXPECT_LE(r.requests, 2 * connections + 1);
  }
}

// Every answer cut after a byte or ten: each answer pauses its worker longer,
// none refills the budget, and the transfer ends within a few requests with
// the part and state files kept.
TEST(TransferPacing, FewBytesPerAnswerEndTheTransfer) {
  constexpr std::uint64_t kSize = 300000;
  struct Case {
    std::uint64_t bytes;
    std::uint32_t connections;
    const char* error;
  };
  const Case cases[] = {
      {1, 16, "server sent too few new bytes in 10 answers in a row (last: body cut after 1 new byte)"},
      {10, 16, "server sent too few new bytes in 10 answers in a row (last: body cut after 10 new bytes)"},
      {1, 4, "server sent too few new bytes in 10 answers in a row (last: body cut after 1 new byte)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << c.connections << " connections");
    const json cut = {{"body_size", kSize}, {"ranges", true}, {"body_bytes", c.bytes}, {"close", true}};
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    const PacedRun r = download(json::array({{{"body_size", kSize}, {"ranges", true}}, cut}), dest, c.connections);
    EXPECT_FALSE(r.out.ok);
    EXPECT_EQ(r.out.error.value_or(""), c.error);
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_TRUE(test::side_files_left(dest));
    EXPECT_LE(r.requests, 20u);
    EXPECT_LT(r.seconds, 20.0);
  }
}

// 503 or 429 to every request after a good probe, with or without a
// Retry-After far beyond the longest wait: the watchdog recycles the
// connections meanwhile, yet the workers started by a recycle keep the busy
// spell of their ids, and the transfer ends once the spell reaches its limit
// (4 s here, 30 s by default) with the busy status's text. The server takes
// every connection at once, as real ones do: with a small listen backlog,
// half the first connections waited a second for their SYN to go again,
// and their ids' requests and spells ran that second behind the others'.
TEST(TransferPacing, BusyForeverAfterTheProbeEndsUnderTheWatchdog) {
  constexpr std::uint64_t kSize = 2 << 20;  // rows for 16 workers
  struct Case {
    int status;
    const char* retry_after;  // nullptr: none
    const char* error;
  };
  const Case cases[] = {
      {503, nullptr, "HTTP 503 from all URIs"},
      {503, "3600", "HTTP 503 from all URIs"},
      {429, nullptr, "unexpected HTTP 429"},
      {429, "3600", "unexpected HTTP 429"},
  };
  TransferLimits limits;
  limits.busy_backoff_cap = std::chrono::seconds(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << (c.retry_after ? c.retry_after : "-"));
    json busy = {{"status", c.status}, {"body", "busy"}};
    if (c.retry_after) busy["headers"] = {{"Retry-After", c.retry_after}};
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    const PacedRun r = download(json::array({{{"body_size", kSize}, {"ranges", true}}, busy}), dest, 16, limits, 128);
    EXPECT_FALSE(r.out.ok);
    EXPECT_EQ(r.out.error.value_or(""), c.error);
    EXPECT_GE(r.recycles, 1u);
    // Waits of 1, 2 and 1 s (or one of 4 s), then the last answer: at most
    // four requests per worker.
    EXPECT_LE(r.requests, 16u * 4 + 1);
    EXPECT_LT(r.seconds, 12.0);
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
}

// Servers that ration what they serve, each giving the whole file at the
// default count of connections and at 4: every 206 capped at 32 KiB with a true
// Content-Range (an answer that ends where it says is whole, however short),
// one connection served at a time with 503 to the others (without
// Retry-After, and with Retry-After: 1 on a connection slow enough that the
// others' four busy waits run out before it ends), 3 s before each head
// (longer than the watchdog's grace: its recycles must not abort requests
// waiting for their heads), ranges honoured on the first connection only.
TEST(TransferPacing, RationingServersGiveTheWholeFile) {
  constexpr std::uint64_t kSize = 2 << 20;
  const json file = {{"body_size", kSize}, {"ranges", true}};
  json capped = file, one = file, one_after = file, slow_heads = file, first_only = file;
  capped["range_cap"] = 32768;
  one["rate"] = 2 << 20;
  one["one_connection"] = {{"status", 503}, {"body", "busy"}};
  // At 512 KiB/s the one connection takes 4 s: past four busy waits of 1 s.
  one_after["rate"] = 1 << 19;
  one_after["one_connection"] = {{"status", 503}, {"body", "busy"}, {"headers", {{"Retry-After", "1"}}}};
  slow_heads["delay_headers"] = 3;
  first_only["ranges_connections"] = {1};
  struct Case {
    const char* name;
    json answer;
    std::size_t most_requests;  // at 16 connections, the probe's included
    double most_seconds;
  };
  const Case cases[] = {
      {"capped at 32 KiB", capped, kSize / 32768 + 40, 25.0},
      {"one connection", one, 120, 25.0},
      {"one connection, Retry-After: 1", one_after, 120, 25.0},
      {"3 s per head", slow_heads, 60, 29.0},  // below the 30 s stall limit
      {"ranges on the first connection only", first_only, 80, 25.0},
  };
  for (const Case& c : cases) {
    for (std::uint32_t connections : {16u, 4u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << connections << " connections");
      test::TempDir dir;
      const PacedRun r = download(c.answer, dir / "f.bin", connections);
      ASSERT_TRUE(r.out.ok) << r.out.error.value_or("");
      EXPECT_EQ(test::read_file(dir / "f.bin"), TestServer::generated(0, kSize));
      EXPECT_LE(r.requests, c.most_requests);
      EXPECT_LT(r.seconds, c.most_seconds);
    }
  }
}

}  // namespace
}  // namespace korvel
