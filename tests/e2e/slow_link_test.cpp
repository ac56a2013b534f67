// A slow link of the user's own: 2 Mbit/s each way between two network
// namespaces (tc tbf on a veth pair), nginx on one side, the clients on the
// other. Every connection korvel opens shares the same link, so a fresh one
// is no faster than the one it would replace: korvel with its default options
// must not keep replacing its connections (each cut throws away what was in
// flight), but fetch the file in a few requests and with no more bytes on the
// wire than curl's one stream, give or take 5 %. Skipped where the machine
// cannot make namespaces. Pass or fail, it prints its figures, so the margin
// to the bound shows in the log.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download_harness.h"
#include "support/nginx_server.h"
#include "support/slow_link.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// Runs curl from the calling thread (so in its namespace) into `out`.
int run_curl(const std::string& url, const fs::path& out) {
  std::vector<std::string> text{"curl", "-q", "-sS", "-f", "-o", out.string(), url};
  std::vector<char*> argv;
  for (std::string& s : text) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SlowLink, FewRequestsAndNoMoreWireBytesThanOneStream) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  SlowLink link;
  if (!link.ready()) GTEST_SKIP() << link.why();
  std::optional<NginxServer> nginx;
  {
    const auto in = link.server_side();
    // The namespace is the server's alone: any port is free there.
    nginx.emplace(std::string("listen ") + SlowLink::kServerAddress + ":8080;");
  }
  ASSERT_TRUE(nginx->started());
  constexpr std::uint64_t kSize = 4 << 20;
  const fs::path served = write_pattern_file(nginx->root() / "f.bin", kSize);
  const std::string url = std::string("http://") + SlowLink::kServerAddress + ":8080/f.bin";

  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  TempDir curl_dir;
  std::uint64_t before = link.client_received();
  std::uint64_t resent = link.server_retransmitted();
  auto start = Clock::now();
  {
    const auto in = link.client_side();
    ASSERT_EQ(run_curl(url, curl_dir / "f.bin"), 0);
  }
  const double curl_seconds = seconds_since(start);
  const std::uint64_t curl_wire = link.client_received() - before;
  const std::uint64_t curl_resent = link.server_retransmitted() - resent;
  const std::size_t curl_requests = nginx->log().size();

  KorvelEnv env;
  before = link.client_received();
  resent = link.server_retransmitted();
  KorvelRun run;
  start = Clock::now();
  {
    const auto in = link.client_side();
    run = env.run({"--json", url});
  }
  const double korvel_seconds = seconds_since(start);
  const std::uint64_t korvel_wire = link.client_received() - before;
  const std::uint64_t korvel_resent = link.server_retransmitted() - resent;
  const std::size_t requests = nginx->log().size() - curl_requests;
  std::printf("figures: SlowLink: korvel %.1f s, %llu bytes on the wire, %zu requests; curl %.1f s, %llu bytes; "
              "wire ratio %.3f (bound 1.05), time ratio %.2f\n",
              korvel_seconds, static_cast<unsigned long long>(korvel_wire), requests, curl_seconds,
              static_cast<unsigned long long>(curl_wire),
              static_cast<double>(korvel_wire) / static_cast<double>(curl_wire), korvel_seconds / curl_seconds);
  std::fflush(stdout);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(read_file(env.work() / "f.bin") == read_file(served)) << "the file differs from the server's";
  const std::vector<NginxLogEntry> log = nginx->log();
  // What a failure shows: the segments the server sent again, what korvel
  // asked for, and what its watchdog did.
  std::string asked;
  for (std::size_t i = curl_requests; i < log.size(); ++i) {
    asked += "  " + log[i].range + " on connection " + std::to_string(log[i].connection) + ": " +
             std::to_string(log[i].bytes_sent) + " bytes sent\n";
  }
  std::string watchdog;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"watchdog_action\"") != std::string::npos) watchdog += "  " + line + "\n";
  }
  const std::string story = "segments sent again: korvel's " + std::to_string(korvel_resent) + ", curl's " +
                            std::to_string(curl_resent) + "\nkorvel's requests:\n" + asked +
                            "its watchdog:\n" + watchdog;
  EXPECT_LE(static_cast<double>(korvel_wire), 1.05 * static_cast<double>(curl_wire))
      << "korvel " << korvel_wire << " bytes on the wire, curl " << curl_wire << "\n" << story;
  EXPECT_LE(requests, 48u) << story;
}

}  // namespace
}  // namespace korvel::test
