// Servers whose ranged answers stop paying where one plain GET gets the file:
// ranges ignored mid-run or past an offset, 206 heads libcurl or korvel cannot
// take, honest answers of a byte, ranges in another content coding. Each ends
// with the exact file at the default count of connections, in a bounded count
// of requests and not much slower than one connection; and servers that ration
// requests or connections see few requests and leave no row idle.
#include <gtest/gtest.h>

#include <filesystem>

#include "paced_download.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using test::download;
using test::PacedRun;
using test::TestServer;

constexpr std::uint32_t kDefaultConnections = 16;

// The file of `size` bytes, tagged "v1", with ranges.
json ranged_file(std::uint64_t size) {
  return {{"body_size", size}, {"ranges", true}, {"headers", {{"ETag", "\"v1\""}}}};
}

// The same file without ranges: every request gets 200 and all of it.
json plain_file(std::uint64_t size) {
  return {{"body_size", size}, {"headers", {{"ETag", "\"v1\""}, {"Accept-Ranges", "bytes"}}}};
}

struct FloorCase {
  const char* name;
  json answers;
  std::uint64_t size;
  std::size_t most_requests;  // the probe's included
  double most_seconds = 15.0;
};

// The exact file, within `most_requests` and `most_seconds` (generous: one
// plain GET of the files without a rate takes well under a second on loopback).
void expect_whole_and_cheap(const FloorCase& c) {
  SCOPED_TRACE(c.name);
  test::TempDir dir;
  const PacedRun r = download(c.answers, dir / "f.bin", kDefaultConnections);
  ASSERT_TRUE(r.out.ok) << r.out.error.value_or("");
  EXPECT_EQ(test::read_file(dir / "f.bin"), TestServer::generated(0, c.size));
  EXPECT_LE(r.requests, c.most_requests);
  EXPECT_LT(r.seconds, c.most_seconds);
}

// Ranges honoured until 300,000 bytes went out, 200 with the whole file for
// every later request; ranges honoured below an offset only; every 206 capped
// at one byte with a true Content-Range (a million requests for the file).
// One plain GET gets each file at once.
TEST(TransferFloor, RangesThatStopPayingEndAsOnePlainStream) {
  constexpr std::uint64_t kSize = 2 << 20;
  json lost = ranged_file(kSize);
  lost["switch_after"] = 300000;
  lost["then"] = plain_file(kSize);
  std::vector<FloorCase> cases = {{"ranges lost after 300,000 bytes", lost, kSize, 80}};
  for (std::uint64_t offset : {65536ull, 1048576ull, 2000000ull}) {
    json below = ranged_file(kSize);
    below["ranges_below"] = offset;
    cases.push_back({"ranges below an offset", below, kSize, 80});
  }
  json one_byte = ranged_file(1 << 20);
  one_byte["range_cap"] = 1;
  cases.push_back({"one byte per 206", one_byte, 1 << 20, 80});
  for (const FloorCase& c : cases) expect_whole_and_cheap(c);
}

// One connection, every 206 capped at 256 KiB; once 1.5 MiB went out, every
// request gets 200 and the whole file at 256 KiB/s. The plain stream reads
// the 1.5 MiB the transfer holds again for 6 s without a new byte to commit:
// that is a stream moving, not a stall (2 s here).
TEST(TransferFloor, APlainStreamReadingHeldBytesAgainIsNoStall) {
  constexpr std::uint64_t kSize = 2 << 20;
  // Untagged: a 200 to If-Range would start the transfer over instead.
  json ranged = {{"body_size", kSize}, {"ranges", true}, {"range_cap", 256 << 10}, {"switch_after", 3 << 19}};
  ranged["then"] = {{"body_size", kSize}, {"headers", {{"Accept-Ranges", "bytes"}}}, {"rate", 256 << 10}};
  TransferLimits limits;
  limits.stall_limit = std::chrono::seconds(2);
  test::TempDir dir;
  const PacedRun r = download(ranged, dir / "f.bin", 1, limits);
  ASSERT_TRUE(r.out.ok) << r.out.error.value_or("");
  EXPECT_EQ(test::read_file(dir / "f.bin"), TestServer::generated(0, kSize));
  EXPECT_LE(r.requests, 12u);
}

// Every 206 after the probe's malformed, a GET without Range answered with a
// clean 200: an HTTP/1.2 status line, two different Content-Lengths, a chunk
// size past 64 bits, Content-Range with spaces, "bytes=", a negative start, or
// a start of 2^63.
TEST(TransferFloor, MalformedRangedHeadsEndAsOnePlainStream) {
  constexpr std::uint64_t kSize = 300000;
  const auto after_the_probe = [&](const char* key, const json& value, bool chunked = false) {
    json answer = ranged_file(kSize);
    answer[key] = value;
    if (chunked) answer["chunked"] = true;
    answer["plain_get"] = plain_file(kSize);
    return json::array({ranged_file(kSize), answer});
  };
  const FloorCase cases[] = {
      {"HTTP/1.2", after_the_probe("status_line", "HTTP/1.2 206 Partial Content"), kSize, 80},
      {"two Content-Lengths", after_the_probe("also_headers", json::array({{"Content-Length", "17"}})), kSize, 80},
      {"chunk size past 64 bits", after_the_probe("chunk_size", "10000000000000000", true), kSize, 80},
      {"Content-Range with spaces", after_the_probe("content_range", "bytes {start} - {last}/{size}"), kSize, 80},
      {"Content-Range bytes=", after_the_probe("content_range", "bytes={start}-{last}/{size}"), kSize, 80},
      {"negative start", after_the_probe("content_range", "bytes -5-{last}/{size}"), kSize, 80},
      {"start of 2^63", after_the_probe("content_range", "bytes 9223372036854775808-{last}/{size}"), kSize, 80},
  };
  for (const FloorCase& c : cases) expect_whole_and_cheap(c);
}

// The probe's answer is the file itself; every later 206 is its range gzipped
// with "Content-Encoding: gzip". Every request asks for the identity coding,
// and no gzipped byte reaches the file: with a plain GET answered in identity
// the file comes whole; with the plain GET's answer labelled gzip too the
// transfer fails.
TEST(TransferFloor, AnotherContentCodingNeverReachesTheFile) {
  constexpr std::uint64_t kSize = 300000;
  json gzipped = ranged_file(kSize);
  gzipped["gzip_ranges"] = true;
  json all_gzipped = gzipped;
  all_gzipped["plain_get"] = plain_file(kSize);
  all_gzipped["plain_get"]["headers"]["Content-Encoding"] = "gzip";
  for (const json& later : {gzipped, all_gzipped}) {
    const bool plain_clean = !later.contains("plain_get");
    SCOPED_TRACE(plain_clean ? "plain GET in identity" : "plain GET labelled gzip");
    test::TempDir dir;
    const auto dest = dir / "f.bin";
    const PacedRun r = download(json::array({ranged_file(kSize), later}), dest, kDefaultConnections);
    if (plain_clean) {
      ASSERT_TRUE(r.out.ok) << r.out.error.value_or("");
      EXPECT_EQ(test::read_file(dest), TestServer::generated(0, kSize));
    } else {
      EXPECT_FALSE(r.out.ok);
      EXPECT_FALSE(std::filesystem::exists(dest));
    }
    EXPECT_LE(r.requests, 80u);
    EXPECT_LT(r.seconds, 15.0);
    for (const test::LoggedRequest& q : r.log) EXPECT_EQ(q.header("accept-encoding").value_or(""), "identity");
  }
}

// A token bucket of 5 requests a second with a burst of 10, 503 (or 429) past
// it, 1 MiB/s per connection: one connection takes 6 s for the 6 MiB. Refused
// connections wait before they ask again and refusals lower the count of
// connections, so the requests stay near what the bucket grants.
TEST(TransferFloor, RequestRateLimiterSeesFewRequests) {
  constexpr std::uint64_t kSize = 6 << 20;
  for (const char* status : {"503", "429"}) {
    json limited = ranged_file(kSize);
    limited["rate"] = 1 << 20;
    limited["token_bucket"] = {5, 10};
    limited["refusal"] = {{"status", std::stoi(status)}, {"body", "slow down"}};
    expect_whole_and_cheap({status, limited, kSize, 100, 6.0 + 4.0});
  }
}

// Two connections served at a time, 256 KiB/s each; the others get 503 with a
// Retry-After of 30 s or 3 s before any byte came. The 1 MiB make rows of
// 64 KiB, too small to split: the rows of the waiting workers go to the served
// connections, and the file comes in about the time one connection takes
// (4 s), not after the wait.
TEST(TransferFloor, RowsOfWaitingWorkersGoToServedConnections) {
  constexpr std::uint64_t kSize = 1 << 20;
  for (const char* after : {"30", "3"}) {
    json served = ranged_file(kSize);
    served["rate"] = 1 << 18;
    served["one_connection"] = {{"status", 503}, {"body", "busy"}, {"headers", {{"Retry-After", after}}}};
    served["served_connections"] = 2;
    expect_whole_and_cheap({after, served, kSize, 100, 4.0 + 5.0});
  }
}

}  // namespace
}  // namespace korvel
