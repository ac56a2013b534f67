/*
 * Builds the shaped link by running ip and tc as child processes, and reads its counters from the
 * kernel's tables under /proc. The constructor never throws for a failed command: it stops there,
 * leaves the reason in why_ and keeps ready_ false. made_ is set earlier than ready_, so the
 * destructor also clears away a link that was only half built. Both counters enter their namespace
 * through Inside, which throws when it cannot.
 */
#include "support/slow_link.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace korvel::test {

namespace {

const char* const kVethServer = "krvlink-s";  // names inside the namespaces only
const char* const kVethClient = "krvlink-c";

// Runs `argv` (found on PATH) with its output thrown away; true when it exits 0.
bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Applied in the child only; the test's own output stays as it was.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A command ended by a signal counts as failed, as does one with a nonzero status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The pid tells processes apart and the counter tells calls apart, across threads too: process
// 4321 first makes "korvel-test-4321-0-s", then "korvel-test-4321-1-c".
std::string unique_name(const char* side) {
  static std::atomic<unsigned> counter{0};
  return "korvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + side;
}

}  // namespace

SlowLink::SlowLink(const std::string& tbf) : server_(unique_name("s")), client_(unique_name("c")) {
  if (::geteuid() != 0) {
    why_ = "shaping a link needs root";
    return;
  }
  if (!run_quietly({"ip", "netns", "add", server_})) {
    why_ = "ip netns add failed (no ip, or no network namespaces)";
    return;
  }
  // Set as soon as one namespace exists, so that a failure in a later step still gets it deleted.
  made_ = true;
  std::istringstream words(tbf);
  // No shell splits the words, so each must be its own argument: the default gives six, from
  // "rate" and "2mbit" to "limit" and "64kb".
  std::vector<std::string> shaping{std::istream_iterator<std::string>(words), {}};
  const auto shape = [&](const std::string& ns, const char* dev) {
    std::vector<std::string> argv{"tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "tbf"};
    argv.insert(argv.end(), shaping.begin(), shaping.end());
    return run_quietly(argv);
  };
  // The order matters and && stops at the first failure: both namespaces must exist before the
  // veth ends are put in them, and the ends before they get addresses. The shared /24 lets the two
  // sides reach each other without further routes. A tbf shapes what its device sends, so both
  // ends need one to slow both directions.
  const bool ok =
      run_quietly({"ip", "netns", "add", client_}) &&
      run_quietly({"ip", "link", "add", kVethServer, "netns", server_, "type", "veth", "peer", "name",
                   kVethClient, "netns", client_}) &&
      run_quietly({"ip", "-n", server_, "addr", "add", std::string(kServerAddress) + "/24", "dev", kVethServer}) &&
      run_quietly({"ip", "-n", client_, "addr", "add", "10.201.0.2/24", "dev", kVethClient}) &&
      run_quietly({"ip", "-n", server_, "link", "set", "lo", "up"}) &&
      run_quietly({"ip", "-n", client_, "link", "set", "lo", "up"}) &&
      run_quietly({"ip", "-n", server_, "link", "set", kVethServer, "up"}) &&
      run_quietly({"ip", "-n", client_, "link", "set", kVethClient, "up"}) &&
      shape(server_, kVethServer) && shape(client_, kVethClient);
  if (!ok) {
    why_ = "setting up the veth pair or its shaping failed (ip, tc)";
    return;
  }
  ready_ = true;
}

// Deleting a namespace deletes the veth end in it, and with it the pair.
SlowLink::~SlowLink() {
  if (!made_) return;
  run_quietly({"ip", "netns", "del", server_});
  run_quietly({"ip", "netns", "del", client_});
}

SlowLink::Inside::Inside(const std::string& netns) {
  // setns moves only the calling thread, so the way back is this thread's namespace, opened before
  // the move.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  const bool moved = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  if (!moved) throw std::runtime_error("cannot enter network namespace " + netns);
}

// This moves back whichever thread runs it, so the guard must go on the thread that made it.
SlowLink::Inside::~Inside() {
  if (home_ < 0) return;
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

std::uint64_t SlowLink::client_received() const {
  // Must come before the open: /proc/thread-self/net shows the namespace the thread is in.
  const Inside in(client_);
  std::ifstream dev("/proc/thread-self/net/dev");
  std::string line;
  const std::string name = std::string(kVethClient) + ":";
  while (std::getline(dev, line)) {
    const auto at = line.find(name);
    if (at == std::string::npos) continue;
    // The first number after "krvlink-c:" is the received bytes.
    std::istringstream fields(line.substr(at + name.size()));
    std::uint64_t bytes = 0;
    fields >> bytes;
    return bytes;
  }
  return 0;
}

std::uint64_t SlowLink::server_retransmitted() const {
  const Inside in(server_);
  std::ifstream snmp("/proc/thread-self/net/snmp");
  // Two "Tcp:" lines: the fields' names, then their values.
  std::string names, values, line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Tcp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  // Names and values are read in step, so the value beside "RetransSegs" is its own, wherever the
  // kernel puts that column.
  while (n >> name && v >> value) {
    if (name == "RetransSegs") return std::stoull(value);
  }
  return 0;
}

}  // namespace korvel::test
