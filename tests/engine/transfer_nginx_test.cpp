// The segmented transfer against a private loopback nginx: plain range serving
// at full speed, paced connections, and a throttled host under the watchdog.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "support/nginx_server.h"
#include "transfer_fixture.h"

namespace korvel {
namespace {

using test::NginxLogEntry;
using test::NginxServer;
using test::RecordingProgressSink;

struct Range {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

std::optional<Range> parse_range(const std::string& header) {
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  const auto dash = header.find('-');
  return Range{std::stoull(header.substr(6, dash - 6)), std::stoull(header.substr(dash + 1))};
}

std::vector<NginxLogEntry> ranged(const std::vector<NginxLogEntry>& log, const std::string& uri) {
  std::vector<NginxLogEntry> out;
  for (const auto& e : log) {
    if (e.uri == uri && e.range != "-" && e.range != kProbeRange) out.push_back(e);  // the probe's byte aside
  }
  return out;
}

// The most requests that were being served at one moment.
std::size_t max_concurrent(const std::vector<NginxLogEntry>& entries) {
  std::vector<std::pair<double, int>> edges;
  for (const auto& e : entries) {
    edges.emplace_back(e.end_time - e.request_time, +1);
    edges.emplace_back(e.end_time, -1);
  }
  std::sort(edges.begin(), edges.end());  // at one instant, ends (-1) before starts
  std::size_t now = 0;
  std::size_t most = 0;
  for (const auto& [t, d] : edges) {
    now = d > 0 ? now + 1 : now - 1;
    most = std::max(most, now);
  }
  return most;
}

// The first request of every connection that starts a row of `row` bytes
// (the first row at byte 1, after the probe's byte): the initial split of the
// file, which must not overlap. A first request from inside a row is a later
// split of a row whose own request was already out (a worker that finished
// early takes half of another's row, and that one stops at the cut), so its
// range may lie within the older request's.
void expect_disjoint_first_ranges(const std::vector<NginxLogEntry>& requests, std::uint64_t row) {
  std::vector<Range> first;
  std::set<long> seen;
  for (const auto& e : requests) {
    if (!seen.insert(e.connection).second) continue;
    const Range r = *parse_range(e.range);
    if (r.first % row == (r.first < row ? 1u : 0u)) first.push_back(r);
  }
  std::sort(first.begin(), first.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_GT(first[i].first, first[i - 1].last);
}

bool files_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return test::read_file(a) == test::read_file(b);
}

class TransferNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  }
};

// Sixteen workers split the file before the first of them asks: sixteen rows
// of 4 MiB, each asked for from its start to its end (and on a loaded machine,
// where one connection finishes well before another, the back half of a
// segment split off for the early one, asked for to that segment's end). How many connections
// carry them is the pace of client and server: libcurl starts the workers'
// requests one after another, and a row whose bytes are all waiting (a
// loopback server outrunning a client slowed by a loaded machine) is read to
// its end before the next request picks a connection, which then takes the
// one left idle, down to one connection for all sixteen rows. Connections
// serving at once are the paced test's below.
TEST_F(TransferNginx, SixtyFourMebibytesInSixteenRows) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.started());
  const auto source = test::write_pattern_file(nginx.root() / "big.bin", 64u << 20);
  test::TempDir dir;
  const auto dest = dir / "big.bin";
  RecordingProgressSink sink;
  auto run = test::run_transfer_once(test::request_to(nginx.url("/big.bin"), dest, 16), sink);
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_TRUE((*run.result)->ok) << (*run.result)->error.value_or("");
  EXPECT_TRUE(files_equal(source, dest));
  EXPECT_FALSE(test::side_files_left(dest));

  constexpr std::uint64_t kRow = 4u << 20;
  constexpr std::uint64_t kMinSplit = 64u << 10;
  const auto requests = ranged(nginx.log(), "/big.bin");
  std::set<long> connections;
  std::set<std::uint64_t> starts;
  std::size_t row_starts = 0;
  for (const auto& e : requests) {
    connections.insert(e.connection);
    auto r = parse_range(e.range);
    ASSERT_TRUE(r) << e.range;
    // The first row starts after byte 0, which came with the probe's answer,
    // and a row is asked for to its end. A worker done early may take over
    // the back half of a segment still being read (a split, at least the
    // minimum split into its row), asked for to that segment's end.
    const std::uint64_t into = r->first % kRow;
    const std::uint64_t row_end = (r->first / kRow + 1) * kRow - 1;
    const bool row_start = into == (r->first < kRow ? 1u : 0u);
    if (row_start) {
      ++row_starts;
      EXPECT_EQ(r->last, row_end) << e.range;
    } else {
      EXPECT_GE(into, kMinSplit) << e.range;
      EXPECT_GE(r->last, r->first) << e.range;
      EXPECT_LE(r->last, row_end) << e.range;
    }
    EXPECT_TRUE(starts.insert(r->first).second) << "asked twice from " << r->first;
    EXPECT_EQ(e.status, 206);
  }
  EXPECT_EQ(row_starts, 16u);
  expect_disjoint_first_ranges(requests, kRow);
  std::cout << "64 MiB in " << run.seconds << " s over " << connections.size()
            << " connections, " << requests.size() << " ranged requests\n";
}

TEST_F(TransferNginx, PacedConnectionsRunConcurrently) {
  // 1 MiB a second per connection: each of 16 ranges takes a measurable while.
  NginxServer nginx("location /paced/ { limit_rate 1m; }");
  ASSERT_TRUE(nginx.started());
  std::filesystem::create_directories(nginx.root() / "paced");
  const auto source = test::write_pattern_file(nginx.root() / "paced" / "f.bin", 8u << 20);
  test::TempDir dir;
  RecordingProgressSink sink;
  auto run =
      test::run_transfer_once(test::request_to(nginx.url("/paced/f.bin"), dir / "f.bin", 16), sink);
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_TRUE((*run.result)->ok);
  EXPECT_TRUE(files_equal(source, dir / "f.bin"));

  const auto requests = ranged(nginx.log(), "/paced/f.bin");
  EXPECT_GE(max_concurrent(requests), 8u);
  expect_disjoint_first_ranges(requests, (8u << 20) / 16);
}

TEST_F(TransferNginx, ThrottledHostIsRecycledWithoutRefetching) {
  // Every answer's first 256 KiB come at once, then 48 kB/s, far below the
  // 10 MB/s floor.
  NginxServer nginx("location /slow/ { limit_rate_after 256k; limit_rate 48k; }");
  ASSERT_TRUE(nginx.started());
  std::filesystem::create_directories(nginx.root() / "slow");
  constexpr std::uint64_t kSize = 2u << 20;
  const auto source = test::write_pattern_file(nginx.root() / "slow" / "f.bin", kSize);
  test::TempDir dir;
  DownloadRequest request = test::request_to(nginx.url("/slow/f.bin"), dir / "f.bin", 4);
  TransferOptions options;
  options.host = "127.0.0.1";
  options.floor_bps = 10e6;
  options.mode = WatchdogMode::v1;
  options.cooldown_secs = 0.5;
  options.period_secs = 0.0;
  options.use_profiles = false;
  request.transfer_options = options;
  RecordingProgressSink sink;
  auto run = test::run_transfer_once(request, sink);
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_TRUE((*run.result)->ok) << (*run.result)->error.value_or("");
  EXPECT_TRUE(files_equal(source, dir / "f.bin"));

  EXPECT_GE(sink.count(WatchdogActionType::tier2_pause_unpause), 1u);
  EXPECT_EQ(sink.actions.size(), sink.snapshots.size());
  // The connections together go a fraction of what their first bytes went,
  // so a recycle replaces them, and a replacement gets its first 256 KiB
  // at once. No row is asked for from its start again: a replacement asks
  // only for its row's bytes not yet brought. (At limit_rate alone, whether
  // a recycle replaces these alike connections depends on where in nginx's
  // second it looks, after a request's credit for its new second or between
  // two: a loaded machine moved that.)
  constexpr std::uint64_t kRow = kSize / 4;
  const auto requests = ranged(nginx.log(), "/slow/f.bin");
  std::set<std::uint64_t> row_starts;
  std::set<long> connections;
  long long sent = 0;
  for (const auto& e : requests) {
    connections.insert(e.connection);
    sent += e.bytes_sent;
    const auto r = parse_range(e.range);
    ASSERT_TRUE(r) << e.range;
    if (r->first % kRow == (r->first < kRow ? 1u : 0u)) {
      EXPECT_TRUE(row_starts.insert(r->first).second) << "row asked for again from " << r->first;
    }
  }
  EXPECT_EQ(row_starts.size(), 4u);
  EXPECT_GT(connections.size(), 4u);  // the recycles opened new connections
  // Committed bytes are never asked for again: beyond the file itself only
  // what was in flight when connections were dropped.
  EXPECT_LE(static_cast<std::uint64_t>(sent), kSize + requests.size() * (96u << 10));
}

// A typed URL that serves no ranges (max_ranges 0) beside a mirror on another
// server: the typed URL's answer from the first byte streams the first row
// and ends where the next row begins, while the mirror serves the rows after
// it. Beside a mirror that serves no ranges either (dropped), or one that
// never answers, the typed URL's stream brings the file.
// One stream of the typed URL, the mirror asked nothing, took 32 s for the
// ranged mirror's case.
TEST_F(TransferNginx, ATypedUrlWithoutRangesStreamsTheFirstRowBesideAMirror) {
  enum class Brings { MirrorRows, OneStream, Typed };
  struct Case {
    const char* name;
    const char* mirror;  // the mirror server's directives; nullptr: no server answers
    Brings brings;
  };
  const Case cases[] = {
      {"a ranged mirror", "limit_rate 256k;", Brings::MirrorRows},
      {"a mirror without ranges", "max_ranges 0;\nlimit_rate 256k;", Brings::OneStream},
      {"a mirror that never answers", nullptr, Brings::Typed},
  };
  constexpr std::uint64_t kSize = 4 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NginxServer typed("max_ranges 0;\nlimit_rate 1m;");
    std::optional<NginxServer> mirror;
    if (c.mirror) mirror.emplace(c.mirror);
    ASSERT_TRUE(typed.started());
    const auto source = test::write_pattern_file(typed.root() / "f.bin", kSize);
    if (mirror) std::filesystem::copy_file(source, mirror->root() / "f.bin");
    test::TempDir dir;
    DownloadRequest request = test::request_to(typed.url("/f.bin"), dir / "f.bin", 16);
    request.mirrors = {mirror ? mirror->url("/f.bin") : std::string("http://127.0.0.1:1/f.bin")};
    RecordingProgressSink sink;
    auto run = test::run_transfer_once(request, sink);
    ASSERT_TRUE(run.result && *run.result);
    ASSERT_TRUE((*run.result)->ok) << (*run.result)->error.value_or("");
    EXPECT_TRUE(files_equal(source, dir / "f.bin"));
    const std::vector<NginxLogEntry> mirror_log = mirror ? mirror->log() : std::vector<NginxLogEntry>{};
    // What nginx wrote to the socket: the probe's answer aside (its first
    // byte taken, the connection closed), and up to a second's worth beyond
    // what korvel read before it closed an answer.
    long long from_typed = 0;
    for (const auto& e : typed.log()) from_typed += e.status == 200 && e.range != kProbeRange ? e.bytes_sent : 0;
    long long from_mirror = 0;
    std::size_t mirror_ranges = 0;
    for (const auto& e : mirror_log) {
      from_mirror += e.status == 206 ? e.bytes_sent : 0;
      mirror_ranges += e.status == 206;
    }
    switch (c.brings) {
      case Brings::MirrorRows:
        EXPECT_GE(mirror_ranges, 8u) << "rows the mirror served";
        EXPECT_GE(from_mirror, static_cast<long long>(kSize / 2));
        EXPECT_LE(from_typed, static_cast<long long>(kSize / 4 + (1 << 20)))
            << "the typed URL's stream went past its row";
        break;
      case Brings::OneStream:
        // Neither serves ranges: the mirror is dropped, and the typed URL's
        // plain stream brings the file, asked no more than once per connection.
        EXPECT_EQ(mirror_ranges, 0u);
        EXPECT_EQ(sink.dropped.size(), 1u);
        EXPECT_GE(from_typed, static_cast<long long>(kSize)) << "the typed URL brought less than the file";
        EXPECT_LE(typed.log().size() + mirror_log.size(), 2 * 16u + 2u);
        break;
      case Brings::Typed:
        EXPECT_GE(from_typed, static_cast<long long>(kSize)) << "the typed URL brought less than the file";
        break;
    }
  }
}

}  // namespace
}  // namespace korvel
