// A server whose name moves to another address during a download: the old
// address goes silent (its connections and new ones get no answer, as when
// the address is gone from the network) and the same file is served at the
// new one. korvel asks the name again before its transfer
// stalls, and the whole file arrives. The name is korvel's own to resolve
// through a hosts file the test writes, bound over /etc/hosts in a private
// mount namespace of korvel's process only (unshare -m); skipped where that is
// not allowed.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "download_harness.h"
#include "support/nginx_server.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// Stops or continues a process and its children (nginx's master and workers).
void signal_tree(pid_t pid, int sig) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  while (children >> child) ::kill(child, sig);
  ::kill(pid, sig);
}

// Rewrites `hosts` in place (the same file: a bind mount holds its inode).
void name_at(const fs::path& hosts, const std::string& address) {
  std::ofstream out(hosts, std::ios::trunc);
  out << address << " moved.korvel.test\n";
}

TEST(MovedServer, TheNameIsAskedAgainAndTheWholeFileArrives) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "binding a hosts file in a private mount namespace needs root and unshare";
  }
  // The old address: each connection at 256 KiB/s, so the download is under
  // way when the name moves.
  NginxServer old_site_server("limit_rate 256k;");
  NginxServer* old_site = &old_site_server;
  ASSERT_TRUE(old_site->started());
  const int port = old_site->port();
  // The new address, same port, same file, full speed.
  NginxServer new_site("listen 127.0.0.2:" + std::to_string(port) + ";");
  ASSERT_TRUE(new_site.started());
  constexpr std::uint64_t kSize = 64 << 20;
  const fs::path served = write_pattern_file(old_site->root() / "f.bin", kSize);
  fs::copy_file(served, new_site.root() / "f.bin");

  KorvelEnv env;
  const fs::path hosts = env.home() / "hosts";
  name_at(hosts, "127.0.0.1");
  env.launcher = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                  "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts.string()};
  const pid_t pid = env.start({"--quiet", "http://moved.korvel.test:" + std::to_string(port) + "/f.bin"});
  ASSERT_TRUE(poll_until([&] { return !old_site->log().empty(); })) << "no request reached the old address";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  name_at(hosts, "127.0.0.2");
  signal_tree(old_site->pid(), SIGSTOP);  // nothing answers at the old address any more
  const KorvelRun run = env.finish(pid);
  signal_tree(old_site->pid(), SIGCONT);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(read_file(env.work() / "f.bin") == read_file(served)) << "the file differs from the server's";
  EXPECT_FALSE(new_site.log().empty());
}

}  // namespace
}  // namespace korvel::test
