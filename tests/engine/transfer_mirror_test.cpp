// Mirrors that die or differ, end to end against the fault-injecting loopback
// server: the file is always the one the typed URL serves, a URL that stops
// answering rests instead of being asked again and again, one that recovers
// from a few cuts is asked again, and a mirror of another file is dropped
// with a report while the others finish.
#include <fmt/format.h>
#include <gtest/gtest.h>


#include <set>
#include <string>
#include <vector>

#include "engine/uri_pool.h"
#include "support/test_server.h"
#include "paced_download.h"
#include "transfer_fixture.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using test::outcome_of;
using test::RecordingProgressSink;
using test::request_to;
using test::run_transfer_once;
using test::TestServer;

constexpr std::uint64_t kMirroredSize = 4 << 20;

json mirrored_file(std::uint64_t size, json extra = json::object()) {
  json r = {{"body_size", size}, {"ranges", true}};
  r.update(extra);
  return r;
}

// Fetches "/p" with `mirrors` (on `mirrors_on`, else on the same server) over
// `connections` and expects the file "/p" serves.
void expect_typed_file(const TestServer& server, const std::vector<std::string>& mirrors,
                       std::uint32_t connections, RecordingProgressSink& sink,
                       std::uint64_t size = kMirroredSize, const TestServer* mirrors_on = nullptr) {
  test::TempDir dir;
  DownloadRequest request = request_to(server.url("/p"), dir / "f.bin", connections);
  for (const std::string& m : mirrors) request.mirrors.push_back((mirrors_on ? *mirrors_on : server).url(m));
  auto run = run_transfer_once(request, sink);
  const DownloadOutcome& out = outcome_of(run);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, size));
}

// Fetches "/p" of `typed` with "/m" of `mirror_on` over `connections`,
// expects the file "/p" serves, and returns the seconds the run took.
double seconds_for_typed_file(const TestServer& typed, const TestServer& mirror_on, std::uint32_t connections,
                              std::uint64_t size) {
  RecordingProgressSink sink;
  test::TempDir dir;
  DownloadRequest request = request_to(typed.url("/p"), dir / "f.bin", connections);
  request.mirrors = {mirror_on.url("/m")};
  const auto run = run_transfer_once(request, sink);
  const DownloadOutcome& out = outcome_of(run);
  EXPECT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, size));
  return run.seconds;
}

std::size_t requests_to(const TestServer& server, const std::string& path) {
  return server.requests_for(path).size();
}

// The answers to requests for `path`, from its `first`-th request (from 0) on,
// that sent some of their body.
std::size_t bodies_sent_from(const TestServer& server, const std::string& path, std::size_t first) {
  std::set<int> unserved;
  for (const test::LoggedEnd& e : server.ends()) {
    if (e.before_body) unserved.insert(e.seq);
  }
  const std::vector<test::LoggedRequest> asked = server.requests_for(path);
  std::size_t sent = 0;
  for (std::size_t i = first; i < asked.size(); ++i) sent += unserved.count(asked[i].seq) ? 0 : 1;
  return sent;
}

// The typed URL stops answering a second in (every connection reset, new ones
// reset before a head) while two mirrors deliver: the mirrors bring the rest
// and the transfer ends with the typed URL's file.
TEST(TransferMirror, TheMirrorsBringTheRowsOfADeadUrl) {
  constexpr std::uint64_t kLarger = 2 * kMirroredSize;
  TestServer server(json{{"routes",
                          {{"/p", mirrored_file(kLarger, {{"rate", 1 << 20}, {"dies_after", 1.0}})},
                           {"/m1", mirrored_file(kLarger, {{"rate", 256 << 10}})},
                           {"/m2", mirrored_file(kLarger, {{"rate", 256 << 10}})}}}});
  RecordingProgressSink sink;
  expect_typed_file(server, {"/m1", "/m2"}, 16, sink, kLarger);
  EXPECT_GT(requests_to(server, "/m1"), 1u);
  EXPECT_GT(requests_to(server, "/m2"), 1u);
  // The dead URL, the typed one, rests and is asked again once a backoff (a
  // moment after its first fault, then 1 s and longer) while the mirrors
  // finish. Past the requests on their way to it when it died and its first
  // soon try (all within half a second of its death), at most one a second;
  // a URL asked again and again saw 5-29 in the same few seconds.
  double died = -1.0, last = 0.0;
  std::size_t later = 0;
  std::string times;
  for (const auto& r : server.requests_for("/p")) {
    if (!r.after_death) continue;
    if (died < 0) died = r.t;
    last = r.t;
    later += r.t > died + 0.5 ? 1 : 0;
    times += fmt::format(" {:.2f} (connection {})", r.t, r.conn);
  }
  const auto seconds = static_cast<std::size_t>(died < 0 ? 0.0 : last - died);
  EXPECT_LE(later, 1u + seconds) << "requests to the URL after its death, at" << times;
}

// The typed URL cuts its first six ranged answers after 64 KiB (resets),
// then serves every request, beside a slow mirror, under the default
// watchdog: the cuts rest the typed URL for a moment, then it is asked again
// and brings the file's rows, instead of leaving them all to the mirror once
// it has been cut.
TEST(TransferMirror, ATypedUrlThatRecoversFromCutsIsAskedAgain) {
  constexpr std::uint64_t kSize = 16 << 20;
  json cuts = json::array({mirrored_file(kSize, {{"rate", 2 << 20}})});
  for (int i = 0; i < 6; ++i) cuts.push_back(mirrored_file(kSize, {{"reset_after", 64 << 10}}));
  cuts.push_back(mirrored_file(kSize, {{"rate", 2 << 20}}));
  TestServer server(json{{"routes", {{"/p", cuts}, {"/m", mirrored_file(kSize, {{"rate", 128 << 10}})}}}});
  test::TempDir dir;
  DownloadRequest request = test::with_road_watchdog(request_to(server.url("/p"), dir / "f.bin", 16));
  request.mirrors = {server.url("/m")};
  RecordingProgressSink sink;
  auto run = run_transfer_once(request, sink);
  const DownloadOutcome& out = outcome_of(run);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, kSize));
  // After the probe and the six cut answers the typed URL is asked again and
  // again (two dozen requests in all and more); a URL given up for good after
  // its first cut is asked at most by the requests already on their way then
  // (5-6 in all).
  EXPECT_GE(requests_to(server, "/p"), 7u + 8u) << "requests to the typed URL";
}

// The typed URL cuts every ranged answer after 64 KiB while a mirror
// delivers: each cut rests it longer (1 s, then doubled). The connection
// whose cut counted keeps its row for a try only when that try is due
// within a second; past that its row goes on from the mirror at once. A
// connection that kept its row through the longer rests (2 s, 4 s, 8 s ...)
// would hold the file's last bytes back for them.
TEST(TransferMirror, ARowIsNotHeldThroughALongRestOfItsUrl) {
  constexpr std::uint64_t kSize = 16 << 20;
  const json cut = mirrored_file(kSize, {{"rate", 1 << 20}, {"reset_after", 64 << 10}});
  TestServer server(json{{"routes",
                          {{"/p", json::array({mirrored_file(kSize), cut})},
                           {"/m", mirrored_file(kSize, {{"rate", 512 << 10}})}}}});
  RecordingProgressSink sink;
  test::TempDir dir;
  DownloadRequest request = request_to(server.url("/p"), dir / "f.bin", 8);
  request.mirrors = {server.url("/m")};
  const auto run = run_transfer_once(request, sink);
  const DownloadOutcome& out = outcome_of(run);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, kSize));
  // The mirror alone takes 4 s; rows held through the rests, 15 s.
  EXPECT_LT(run.seconds, 10.0);
}

// A mirror on another server answers one connection busy, asking for a
// second, and the other, half a second later, 404: the busy one's
// connection, which kept its row to try the mirror again after that second,
// asks the typed URL instead. A URL given up is asked no more.
TEST(TransferMirror, ATryOfAUrlGivenUpMeanwhileIsNotSent) {
  constexpr std::uint64_t kSize = 8 << 20;
  const json busy = {{"status", 503}, {"body", "busy"}, {"headers", {{"Retry-After", "1"}}}};
  const json gone = {{"status", 404}, {"body", "gone"}, {"delay_headers", 0.5}};
  TestServer typed(json{{"routes", {{"/p", mirrored_file(kSize, {{"rate", 1 << 20}})}}}});
  TestServer mirror(json{{"routes", {{"/m", json::array({busy, gone, mirrored_file(kSize)})}}}});
  RecordingProgressSink sink;
  expect_typed_file(typed, {"/m"}, 4, sink, kSize, &mirror);
  EXPECT_EQ(requests_to(mirror, "/m"), 2u) << "requests to the mirror";
}

// The typed URL answers its probe and its plain GET busy, with a
// Retry-After, and serves from the third request on; the mirror holds
// another file of 1,000 bytes: the typed URL is waited for, and its file
// saved.
TEST(TransferMirror, ABusyTypedUrlThatNamesItsRetryIsWaitedFor) {
  constexpr std::uint64_t kSize = 300000;
  for (const int status : {503, 429}) {
    SCOPED_TRACE(status);
    const json busy = {{"status", status}, {"body", "busy"}, {"headers", {{"Retry-After", "1"}}}};
    TestServer server(json{{"routes",
                            {{"/p", json::array({busy, busy, mirrored_file(kSize)})},
                             {"/m", mirrored_file(1000, {{"body_shift", 7}})}}}});
    RecordingProgressSink sink;
    expect_typed_file(server, {"/m"}, 4, sink, kSize);
    EXPECT_GE(requests_to(server, "/p"), 3u);
  }
}

// A mirror on another server answers busy with a Retry-After of a second to
// a few requests while the typed URL delivers, then serves: the refused rows
// go to the typed URL at once, and the mirror is asked again once that
// second has passed (each answer caps its range at 256 KiB, so requests go
// out all along), and its answers bring bytes, instead of being given up for
// the run at its first busy answer.
TEST(TransferMirror, AMirrorBusyForAMomentIsAskedAgain) {
  constexpr std::uint64_t kSize = 12 << 20;
  for (const int status : {503, 429}) {
    SCOPED_TRACE(status);
    const json served = mirrored_file(kSize, {{"rate", 256 << 10}, {"range_cap", 256 << 10}});
    const json busy = {{"status", status}, {"body", "busy"}, {"headers", {{"Retry-After", "1"}}}};
    TestServer typed(json{{"routes", {{"/p", served}}}});
    TestServer mirror(json{{"routes", {{"/m", json::array({served, served, busy, busy, served})}}}});
    RecordingProgressSink sink;
    expect_typed_file(typed, {"/m"}, 8, sink, kSize, &mirror);
    // Two served, two busy, then asked again: a mirror given up at its first
    // busy answer gets only the requests already on their way (4 at most).
    ASSERT_GE(requests_to(mirror, "/m"), 5u) << "requests to the mirror";
    EXPECT_GE(bodies_sent_from(mirror, "/m", 4), 1u) << "answers of the mirror after its busy ones";
  }
}

// The typed URL answers 404; the first mirror fails the probe, the second
// answers and serves in short answers (a new request every half second). A
// failure of the first mirror that may pass (a server error, a busy answer,
// an answer without a head the client can read) rests it: a second later it is asked again and
// serves. A 404 gives it up for the run.
TEST(TransferMirror, AMirrorThatFailedTheProbeForAMomentIsAskedAgain) {
  constexpr std::uint64_t kSize = 4 << 20;
  const json served = mirrored_file(kSize, {{"rate", 512 << 10}, {"range_cap", 256 << 10}});
  const json busy = {{"status", 503}, {"body", "busy"}, {"headers", {{"Retry-After", "1"}}}};
  struct Case {
    const char* name;
    json failing;          // the first mirror's answer to its probe
    std::size_t answers;   // its probe's requests (a ranged one, then a plain one)
    bool asked_again;
  };
  const Case cases[] = {
      {"server error", {{"status", 500}, {"body", "oops"}}, 2, true},
      {"busy with a Retry-After", busy, 2, true},
      {"broken head", {{"raw_head", "XYZ\r\n\r\n"}}, 2, true},
      {"not found", {{"status", 404}, {"body", "gone"}}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json first = json::array();
    for (std::size_t i = 0; i < c.answers; ++i) first.push_back(c.failing);
    first.push_back(served);
    TestServer server(json{{"routes",
                            {{"/p", {{"status", 404}, {"body", "not found"}}},
                             {"/m1", first},
                             {"/m2", served}}}});
    RecordingProgressSink sink;
    expect_typed_file(server, {"/m1", "/m2"}, 4, sink, kSize);
    if (!c.asked_again) {
      EXPECT_EQ(requests_to(server, "/m1"), c.answers) << "requests to the first mirror";
      continue;
    }
    EXPECT_GE(bodies_sent_from(server, "/m1", c.answers), 1u) << "answers of the first mirror after its probe";
  }
}

// The typed URL fails its probe in a way that may pass, then serves; a
// mirror answers the probe and serves in short answers: the typed URL rests
// a second, as a mirror would, and is then asked again and serves rows,
// instead of being left out of the transfer.
TEST(TransferMirror, ATypedUrlThatFailedTheProbeForAMomentIsAskedAgain) {
  constexpr std::uint64_t kSize = 4 << 20;
  const json served = mirrored_file(kSize, {{"rate", 512 << 10}, {"range_cap", 256 << 10}});
  struct Case {
    const char* name;
    json failing;  // the typed URL's answer to its probe's two requests
  };
  const Case cases[] = {
      {"server error", {{"status", 500}, {"body", "oops"}}},
      {"broken head", {{"raw_head", "XYZ\r\n\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(
        json{{"routes", {{"/p", json::array({c.failing, c.failing, served})}, {"/m", served}}}});
    RecordingProgressSink sink;
    expect_typed_file(server, {"/m"}, 4, sink, kSize);
    EXPECT_GE(bodies_sent_from(server, "/p", 2), 1u) << "answers of the typed URL after its probe";
  }
}

// The typed URL fails its probe, then serves at full speed; the mirror that
// answers the probe crawls at 32 KiB/s per connection in rows of 1 MiB, and
// no watchdog runs. Once its rest is over the typed URL is tried by a
// connection beside those at work, which takes a row over; then the rows
// still on the mirror, slow beside it, move to it. A URL asked again only by
// a connection that comes free waits for the mirror's first row to end (32 s).
TEST(TransferMirror, ATypedUrlBackFromItsRestTakesTheRowsOfACrawlingMirror) {
  constexpr std::uint64_t kSize = 8 << 20;
  const json failing = {{"status", 500}, {"body", "oops"}};
  TestServer server(json{{"routes",
                          {{"/p", json::array({failing, failing, mirrored_file(kSize)})},
                           {"/m", mirrored_file(kSize, {{"rate", 32 << 10}})}}}});
  const double seconds = seconds_for_typed_file(server, server, 8, kSize);
  EXPECT_GE(bodies_sent_from(server, "/p", 2), 8u) << "answers of the typed URL after its probe";
  EXPECT_LT(seconds, 16.0);
}

// A typed URL that serves the whole file only streams the first row beside a
// ranged mirror twice as fast, no row being split, and then sends nothing
// more (a server's rate limit may let the next bytes through a second later;
// here they never come). The stream ends as its row's last byte comes, the
// last of the file (0.25 s): waiting for the stream's next bytes held the
// finished transfer until the coordinator's next tick (1.0 s).
TEST(TransferMirror, AStreamThatBroughtItsRowEndsWithoutWaitingForMore) {
  constexpr std::uint64_t kSize = 4 << 20;
  TestServer typed(json{{"routes", {{"/p", {{"body_size", kSize}, {"body_bytes", kSize / 4}, {"rate", 4 << 20}}}}}});
  TestServer mirror(json{{"routes", {{"/m", mirrored_file(kSize, {{"rate", 8 << 20}})}}}});
  RecordingProgressSink sink;
  test::TempDir dir;
  DownloadRequest request = request_to(typed.url("/p"), dir / "f.bin", 4);
  request.mirrors = {mirror.url("/m")};
  request.min_split = kSize / 4;
  const auto run = run_transfer_once(request, sink);
  const DownloadOutcome& out = outcome_of(run);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, kSize));
  EXPECT_LT(run.seconds, 0.8);
}

// Of two mirrors, one serves another file (another length and ETag): it is
// dropped with one report naming it, none of its bytes is taken, and the
// typed URL's file arrives from the typed URL and the good mirror. A mirror
// on the typed URL's host naming another version by its ETag alone is
// dropped the same way.
TEST(TransferMirror, AMirrorOfAnotherFileIsDropped) {
  constexpr std::uint64_t kOther = kMirroredSize - (1 << 20);
  struct Case {
    const char* name;
    json bad;
    std::uint64_t stated;
  };
  const json tagged = {{"ETag", "\"v1\""}};
  const Case cases[] = {
      {"another length", mirrored_file(kOther, {{"body_shift", 7}, {"headers", {{"ETag", "\"v9\""}}}}), kOther},
      {"another ETag, same length", mirrored_file(kMirroredSize, {{"body_shift", 7}, {"headers", {{"ETag", "\"v9\""}}}}),
       kMirroredSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(json{{"routes",
                            {{"/p", mirrored_file(kMirroredSize, {{"rate", 512 << 10}, {"headers", tagged}})},
                             {"/good", mirrored_file(kMirroredSize, {{"rate", 512 << 10}, {"headers", tagged}})},
                             {"/bad", c.bad}}}});
    RecordingProgressSink sink;
    expect_typed_file(server, {"/good", "/bad"}, 6, sink);
    ASSERT_EQ(sink.rejected.size(), 1u);
    EXPECT_EQ(sink.rejected[0].url, server.url("/bad"));
    EXPECT_EQ(sink.rejected[0].expected_length, kMirroredSize);
    EXPECT_EQ(sink.rejected[0].stated_length, c.stated);
    EXPECT_LE(requests_to(server, "/bad"), 6u);  // at most the first request of each connection
    EXPECT_GT(requests_to(server, "/good"), 1u);
    // The whole transfer stayed ranged: no request started it over.
    for (const auto& r : server.requests_for("/p")) EXPECT_TRUE(r.header("range")) << r.seq;
  }
}


// The typed URL serves ranges at 1 MiB/s per connection; a mirror on another
// address answers every ranged request with 200 and the whole file, at 256
// KiB/s per connection. The mirror is dropped with one report at its first
// answers and asked no more, its answers lower no connection cap and never
// become the plain stream: every request to the typed URL asks for a range,
// over as many connections as asked for, and the file comes in about the
// time the typed URL alone takes (a plain stream from the mirror takes 32 s).
// Both servers take every connection at once, as real ones do: with a small
// listen backlog a loaded machine leaves some waiting a second for their
// SYN to go again, and the other connections take their rows first.
TEST(TransferMirror, AMirrorThatIgnoresRangesIsDroppedBesideOneThatServesThem) {
  constexpr std::uint64_t kSize = 8 << 20;
  TestServer primary(json{{"routes", {{"/p", mirrored_file(kSize, {{"rate", 1 << 20}})}}}, {"backlog", 128}});
  TestServer mirror(json{{"routes",
                          {{"/m", {{"body_size", kSize},
                                   {"rate", 256 << 10},
                                   {"headers", {{"Accept-Ranges", "bytes"}}}}}}},
                         {"backlog", 128}});
  test::TempDir dir;
  DownloadRequest request = request_to(primary.url("/p"), dir / "f.bin", 16);
  request.mirrors.push_back(mirror.url("/m"));
  RecordingProgressSink sink;
  const auto run = run_transfer_once(request, sink);
  const DownloadOutcome& out = outcome_of(run);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, kSize));
  ASSERT_EQ(sink.dropped.size(), 1u);
  EXPECT_EQ(sink.dropped[0].url, mirror.url("/m"));
  EXPECT_TRUE(sink.rejected.empty());
  // Only the first wave asked the mirror (half of 16 connections).
  EXPECT_LE(mirror.requests().size(), 16u);
  for (const auto& r : primary.requests_for("/p")) EXPECT_TRUE(r.header("range")) << r.seq;
  std::set<int> primary_connections;
  for (const auto& r : primary.requests_for("/p")) primary_connections.insert(r.conn);
  EXPECT_GE(primary_connections.size(), 12u);
  EXPECT_LT(run.seconds, 20.0);
}

// ETags keep their meaning only on one server, its scheme, host and port: a
// mirror on the typed URL's server naming another ETag is dropped with a
// reason naming both tags, while a mirror on another port of the same host
// with its own ETag and the same bytes serves its rows.
TEST(TransferMirror, TheSameServerIsItsSchemeHostAndPort) {
  const json tagged = mirrored_file(kMirroredSize, {{"rate", 512 << 10}, {"headers", {{"ETag", "\"v1\""}}}});
  const json own_tag = mirrored_file(kMirroredSize, {{"rate", 512 << 10}, {"headers", {{"ETag", "\"v9\""}}}});
  TestServer server(json{{"routes", {{"/p", tagged}, {"/m", own_tag}}}});
  TestServer other_port(json{{"routes", {{"/m", own_tag}}}});
  test::TempDir dir;
  DownloadRequest request = request_to(server.url("/p"), dir / "f.bin", 6);
  request.mirrors = {server.url("/m"), other_port.url("/m")};
  RecordingProgressSink sink;
  auto run = run_transfer_once(request, sink);
  const DownloadOutcome& out = outcome_of(run);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, kMirroredSize));
  ASSERT_EQ(sink.rejected.size(), 1u);
  EXPECT_EQ(sink.rejected[0].url, server.url("/m"));
  EXPECT_EQ(sink.rejected[0].reason, "names another version of the file (ETag \"v9\", not \"v1\")");
  EXPECT_GT(requests_to(other_port, "/m"), 1u);
}

// Two connections, one URL at 2 MiB/s and the other held to 16 KiB/s per
// connection: once the fast one's row is done it splits the slow one's row
// while halves of 64 KiB are left, asking the fast URL; the last piece,
// too small to split, is taken over by the free fast connection, whichever
// of the two URLs is the slow one. Left with its slow holder, that piece
// alone takes 4 s or more after the fast connection's 1 s.
TEST(TransferMirror, AFreeFastConnectionTakesOverASlowHoldersLastPiece) {
  constexpr std::uint64_t kSize = 2 << 20;
  struct Case {
    const char* slow;  // the path held to 16 KiB/s
  };
  const Case cases[] = {{"/m"}, {"/p"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slow);
    const auto answer = [&](const std::string& path) {
      return mirrored_file(kSize, {{"rate", path == c.slow ? 16 << 10 : 2 << 20}});
    };
    TestServer server(json{{"routes", {{"/p", answer("/p")}, {"/m", answer("/m")}}}});
    test::TempDir dir;
    DownloadRequest request = request_to(server.url("/p"), dir / "f.bin", 2);
    request.mirrors = {server.url("/m")};
    RecordingProgressSink sink;
    const auto run = run_transfer_once(request, sink);
    const DownloadOutcome& out = outcome_of(run);
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, kSize));
    EXPECT_LT(run.seconds, 3.5);
  }
}

// A mirror that served ranges and then answers them with the whole file (a
// proxy that began rationing its ranges), while the typed URL's first bytes
// are still on their way: the mirror serves the whole file only from then
// on, its rows are asked of the typed URL at once, and none of its whole
// answers becomes the plain stream, which would read the whole file again
// from the mirror at its 256 KiB/s (32 s). The typed URL alone takes 2.5 s.
TEST(TransferMirror, AMirrorThatStopsServingRangesServesNoMoreRows) {
  constexpr std::uint64_t kSize = 8 << 20;
  const json late = mirrored_file(kSize, {{"rate", 256 << 10}, {"delay_headers", 0.5}});
  const json ranged = mirrored_file(kSize, {{"rate", 256 << 10}});
  const json whole = {{"body_size", kSize}, {"rate", 256 << 10}, {"delay_headers", 0.2}};
  TestServer typed(json{{"routes", {{"/p", json::array({mirrored_file(kSize), late})}}}});
  TestServer mirror(json{{"routes", {{"/m", json::array({ranged, ranged, whole})}}}});
  test::TempDir dir;
  DownloadRequest request = request_to(typed.url("/p"), dir / "f.bin", 16);
  request.mirrors = {mirror.url("/m")};
  RecordingProgressSink sink;
  const auto run = run_transfer_once(request, sink);
  const DownloadOutcome& out = outcome_of(run);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, kSize));
  EXPECT_TRUE(sink.dropped.empty());
  // Only the first wave asked the mirror (half of 16 connections).
  EXPECT_LE(mirror.requests().size(), 9u);
  EXPECT_LT(run.seconds, 12.0);
}

// The typed URL at loopback speed cuts every answer after 300,000 bytes; a
// mirror brings 20 KiB/s per connection. Each cut answer brought its bytes:
// the typed URL answers, and is asked again at once rather than rested for
// ever longer while the mirror brings the rows (over 30 s).
TEST(TransferMirror, AUrlWhoseCutAnswersBringBytesIsAskedAgainAtOnce) {
  constexpr std::uint64_t kSize = 16 << 20;
  const json cut = mirrored_file(kSize, {{"reset_after", 300000}});
  TestServer typed(json{{"routes", {{"/p", json::array({mirrored_file(kSize), cut})}}}});
  TestServer mirror(json{{"routes", {{"/m", mirrored_file(kSize, {{"rate", 20 << 10}})}}}});
  EXPECT_LT(seconds_for_typed_file(typed, mirror, 16, kSize), 10.0);
}

}  // namespace
}  // namespace korvel
