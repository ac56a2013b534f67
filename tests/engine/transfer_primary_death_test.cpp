// A primary that dies beside a mirror on another server, end to end against
// two fault-injecting loopback servers: the mirror's requests are judged by
// what its own server does, never given up because the primary delivers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/test_server.h"
#include "transfer_fixture.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using test::TestServer;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// The mirror's server takes 1.5 s to answer each request (a loaded server, or
// a connection whose first SYN was lost). Its requests wait for their heads:
// a head that is late while another server delivers says nothing about the
// mirror, so it is neither given up nor its connections counted as refused.
// The primary then stops answering, and the mirror brings the rest. Given up
// at 1 s as queued behind the primary's deliveries, the mirror was dropped
// for the run, and the transfer was left with the dead primary alone.
TEST(TransferPrimaryDeath, ASlowHeadFromAnotherServerIsWaitedFor) {
  constexpr std::uint64_t kSize = 12 * kMiB;
  TestServer primary(json{{"routes",
                           {{"/p", {{"body_size", kSize},
                                    {"ranges", true},
                                    {"rate", 512 * kKiB},
                                    {"dies_after", 3.0}}}}}});
  TestServer mirror(json{{"routes",
                          {{"/m", {{"body_size", kSize},
                                   {"ranges", true},
                                   {"rate", 256 * kKiB},
                                   {"delay_headers", 1.5}}}}}});
  test::TempDir dir;
  DownloadRequest request = test::request_to(primary.url("/p"), dir / "f.bin", 8);
  request.mirrors = {mirror.url("/m")};
  test::RecordingProgressSink sink;
  auto run = test::run_transfer_once(request, sink);
  const DownloadOutcome& out = test::outcome_of(run);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_TRUE(test::read_file(dir / "f.bin") == TestServer::generated(0, kSize));
  // The mirror's first wave was answered and taken: none of its answers
  // went unread (a client gone before the body) and it served more than the
  // requests of that wave.
  std::size_t unread = 0;
  for (const auto& end : mirror.ends()) unread += end.before_body ? 1 : 0;
  EXPECT_EQ(unread, 0u) << "mirror answers given up before their bodies";
  EXPECT_GT(mirror.requests_for("/m").size(), 4u);
}

}  // namespace
}  // namespace korvel
