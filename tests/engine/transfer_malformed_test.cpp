// Transfers against answers a server gets wrong in their head: heads libcurl
// cannot read, an unasked 101 before the answer, a probe's range past its own
// total. Each ends as the exact file or a clean error: never a crash, never a
// byte of a head in the file, never an empty success.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/malformed_heads.h"
#include "support/test_server.h"
#include "transfer_fixture.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using test::RecordingProgressSink;
using test::request_to;
using test::run_transfer_once;
using test::TestServer;

// The outcome is the exact file or a failure with its message.
void expect_file_or_error(const test::RunResult& run, const std::filesystem::path& dest, const std::string& file) {
  ASSERT_TRUE(run.result.has_value()) << run.probe_error->text();
  ASSERT_TRUE(*run.result) << run.result->error().text();
  const DownloadOutcome& out = run.result->value();
  if (out.ok) {
    EXPECT_EQ(test::read_file(dest), file);
  } else {
    EXPECT_FALSE(out.error.value_or("").empty());
  }
}

// A worker's first answer is a head that never ends, its next one a head of
// bare CRs and a folded line: libcurl 7.88 reads freed memory when the second
// comes on the handle of the first. With one connection the third answer is
// good and the file completes; with four the workers meet the bad answers in
// any order.
TEST(TransferMalformed, HeadsLibcurlCannotReadEndInTheFileOrAnError) {
  for (std::uint32_t connections : {1u, 4u}) {
    SCOPED_TRACE(connections);
    const int bad = connections == 1 ? 1 : 4;
    TestServer server(json{{"routes", {{"/f", test::malformed_head_sequence(1, bad)}}}});
    test::TempDir dir;
    const auto dest = dir.path() / "f.bin";
    RecordingProgressSink sink;
    auto run = run_transfer_once(request_to(server.url("/f"), dest, connections), sink);
    const std::string file = TestServer::generated(0, test::kMalformedHeadFileSize);
    expect_file_or_error(run, dest, file);
    if (connections == 1) {
      EXPECT_EQ(test::read_file(dest), file);
    }
  }
}

// "HTTP/1.1 101" with an empty head before the 206 a ranged request expects:
// libcurl hands the 206 head and the range on as the 101's body. The request
// fails, is asked again, and the file holds its own bytes only.
TEST(TransferMalformed, AnUnaskedSwitchingProtocolsAnswerFailsItsRequest) {
  constexpr std::uint64_t kSize = 300000;
  const json good = {{"body_size", kSize}, {"ranges", true}, {"headers", {{"ETag", "\"v1\""}}}};
  json switching = good;
  switching["interim"] = json::array({json::array({101, json::object()})});
  TestServer server(json{{"routes", {{"/f", json::array({good, switching, switching, good})}}}});
  test::TempDir dir;
  const auto dest = dir.path() / "f.bin";
  RecordingProgressSink sink;
  auto run = run_transfer_once(request_to(server.url("/f"), dest, 1), sink);
  ASSERT_TRUE(run.result && *run.result);
  ASSERT_TRUE(run.result->value().ok) << run.result->value().error.value_or("");
  EXPECT_EQ(test::read_file(dest), TestServer::generated(0, kSize));
  EXPECT_EQ(server.requests_for("/f").size(), 4u);
}

// A probe answered "bytes 0-0/0" (a range past a total of 0) while every other
// request gets the real 4,096-byte file: the ranged answer is no answer, the
// plain GET gives the size, and the file comes whole.
TEST(TransferMalformed, AProbeRangePastItsTotalIsNoSize) {
  constexpr std::uint64_t kSize = 4096;
  const json good = {{"body_size", kSize}, {"ranges", true}};
  for (const char* range : {"bytes 0-0/0", "bytes 0-4095/4095"}) {
    SCOPED_TRACE(range);
    json lying = good;
    lying["content_range"] = range;
    TestServer server(json{{"routes", {{"/f", json::array({lying, good})}}}});
    test::TempDir dir;
    const auto dest = dir.path() / "f.bin";
    RecordingProgressSink sink;
    auto run = run_transfer_once(request_to(server.url("/f"), dest, 4), sink);
    ASSERT_TRUE(run.result.has_value()) << run.probe_error->text();
    ASSERT_TRUE(*run.result) << run.result->error().text();
    ASSERT_TRUE(run.result->value().ok) << run.result->value().error.value_or("");
    EXPECT_EQ(test::read_file(dest), TestServer::generated(0, kSize));
  }
}

}  // namespace
}  // namespace korvel
