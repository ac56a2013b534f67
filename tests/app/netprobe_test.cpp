// The netprobe arm against a loopback server, its offline record, and the
// probe time-out taken from --duration.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/command_arms.h"
#include "app_fixture.h"
#include "support/test_server.h"

namespace korvel::test {
namespace {

using Netprobe = AppFixture;

const std::vector<std::string> kRecordKeys = {
    "event",         "timestamp",       "url",          "host",
    "supports_range", "ipv6_DNS",       "throttle_class", "recommended_connections",
    "recommended_action", "verdict",    "http3_supported", "http3_detail",
    "passes"};

TEST_F(Netprobe, AServerThatAcceptsRanges) {
  TestServer server(nlohmann::json::parse(R"({"routes": {"/f": {"body_size": 100, "ranges": true}}})"));
  EXPECT_EQ(run({"--json", "netprobe", server.url("/f")}), 0);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(key_order(lines()[0]), kRecordKeys);
  auto j = only_json();
  EXPECT_EQ(j["url"], server.url("/f"));
  EXPECT_EQ(j["host"], "127.0.0.1");
  EXPECT_EQ(j["supports_range"], true);
  EXPECT_EQ(j["verdict"], "pass");
  EXPECT_EQ(j["passes"], true);
  EXPECT_EQ(j["http3_detail"], "status=200");
  EXPECT_EQ(j["http3_supported"], false);
  EXPECT_EQ(j["recommended_connections"], 16);
  EXPECT_FALSE(server.requests_for("/f").empty());
  EXPECT_TRUE(app().has_runtime());
}

TEST_F(Netprobe, A404IsAFailedVerdictNotAnError) {
  TestServer server(nlohmann::json::parse(R"({"routes": {}})"));
  EXPECT_EQ(run({"--json", "netprobe", server.url("/missing"), "--http3-probe"}), 0);
  auto j = only_json();
  EXPECT_EQ(j["verdict"], "fail");
  EXPECT_EQ(j["passes"], false);
  EXPECT_EQ(j["http3_detail"], "status=404");
  EXPECT_EQ(j["http3_supported"], true);
  sink_->lines.clear();
  EXPECT_EQ(run({"netprobe", server.url("/missing")}), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"netprobe\n"}));
}

TEST_F(Netprobe, ARefusedPortIsAFailedVerdictWithStatusZero) {
  // A port that was just free: bind, read the port, close.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  EXPECT_EQ(run({"--json", "netprobe", url, "--duration", "1"}), 0);
  auto j = only_json();
  EXPECT_EQ(j["verdict"], "fail");
  EXPECT_EQ(j["http3_detail"], "status=0");
}

TEST_F(Netprobe, AnUnusableProxyIsReported) {
  EXPECT_EQ(run({"--json", "netprobe", "http://127.0.0.1:9/", "--proxy", "ftp://proxy.invalid:1"}), 2);
  auto j = only_json();
  EXPECT_EQ(j["event"], "error");
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("Invalid proxy")) << j.dump();
}

TEST_F(Netprobe, OfflineSendsNothing) {
  app().offline = true;
  EXPECT_EQ(run({"--json", "netprobe", "HTTPS://Example.COM:444/x"}), 0);
  auto j = only_json();
  EXPECT_EQ(j["host"], "example.com");
  EXPECT_EQ(j["supports_range"], true);
  EXPECT_EQ(j["verdict"], "pass");
  EXPECT_EQ(j["http3_detail"], "not probed (offline)");
  EXPECT_FALSE(app().has_runtime());
}

TEST(NetprobeTimeout, AtLeastOneSecond) {
  using std::chrono::nanoseconds;
  const std::pair<double, nanoseconds> cases[] = {
      {0.5, std::chrono::seconds(1)},
      {0.0, std::chrono::seconds(1)},
      {-3.0, std::chrono::seconds(1)},
      {std::nan(""), std::chrono::seconds(1)},
      {60.0, std::chrono::seconds(60)},
      {1.25, nanoseconds(1'250'000'000)},
  };
  for (const auto& [duration, expected] : cases) {
    auto t = netprobe_timeout(duration);
    ASSERT_TRUE(t.ok()) << duration;
    EXPECT_EQ(*t, expected) << duration;
  }
  for (double huge : {1e10, 18446744073709551616.0, HUGE_VAL}) {
    auto t = netprobe_timeout(huge);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind(), OutcomeKind::Usage);
  }
}

}  // namespace
}  // namespace korvel::test
