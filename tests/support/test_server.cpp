/*
 * Runs the Python fault server as a child for as long as the object lives and reads back the log
 * it writes. The constructor stores the scenario and an empty log in dir_, spawns the interpreter
 * and returns only once the child has printed its port. requests and ends read the same log afresh
 * at each call and share out its lines by whether they hold "gone". generated computes a byte
 * pattern from offsets alone, so any range can be made without the bytes before it.
 */
#include "support/test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/child_process.h"
#include "support/system_path.h"

extern char** environ;

namespace korvel::test {

namespace {

constexpr std::uint64_t kGenPeriod = 65521;

// Reads one line from fd within the deadline; nullopt on end, error or timeout.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll that timed out or was interrupted goes back to the top, where the time left decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    // One byte after each poll, so the read does not block past the deadline. A line cut off by
    // end of file is dropped.
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

// The comparison is exact, so the name must be given in the logged spelling; of repeated headers
// the first wins.
std::optional<std::string> LoggedRequest::header(const std::string& lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

TestServer::TestServer(const nlohmann::json& scenario) {
  write_file(dir_ / "scenario.json", scenario.dump());
  write_file(dir_ / "requests.jsonl", "");
  const std::string script = std::string(KORVEL_TEST_SUPPORT_DIR) + "/fault_server.py";
  const std::string scenario_path = (dir_ / "scenario.json").string();
  const std::string log_path = (dir_ / "requests.jsonl").string();
  // The system's interpreter, never one from the developer's own directories.
  const std::string python = find_in_path("python3", kSystemPath).value_or("python3");
  std::vector<std::string> args = {python, script, "--scenario", scenario_path, "--log", log_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  int in[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the dup2 copies on 0
  // and 1 lose the flag and stay. If the child kept in[1] open, it would hold its own stdin open
  // and never see end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);  // end of file there: the parent is gone
  int rc = posix_spawn(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  // Held open and never written to: it closes with this object or with the whole process, and the
  // child's stdin then ends.
  parent_end_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start python3 for the test server");
  }
  auto line = read_line(out[0], std::chrono::seconds(20));
  ::close(out[0]);
  // The destructor does not run when a constructor throws, so the child is killed and reaped here
  // and the pipe end closed.
  if (!line || line->rfind("PORT ", 0) != 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(parent_end_);
    throw std::runtime_error("test server did not report its port");
  }
  // "PORT 43127" gives 43127: the prefix is five characters, space included.
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
}

TestServer::~TestServer() {
  if (parent_end_ >= 0) ::close(parent_end_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string TestServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TestServer::url(const std::string& path) const { return origin() + path; }

std::vector<LoggedRequest> TestServer::requests() const {
  std::vector<LoggedRequest> out;
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The false makes a broken line a discarded value instead of an exception.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.contains("gone")) continue;  // a line still being written; an answer's end
    LoggedRequest r;
    // A missing key takes the default given here.
    r.conn = j.value("conn", 0);
    r.seq = j.value("seq", 0);
    r.after_death = j.value("after_death", false);
    r.t = j.value("t", 0.0);
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    // A list of pairs rather than a map, so repeated headers and their order are kept.
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    out.push_back(std::move(r));
  }
  // The server numbers a request before its thread writes the line, and a
  // busy machine may let a later request's line go first.
  std::stable_sort(out.begin(), out.end(),
                   [](const LoggedRequest& a, const LoggedRequest& b) { return a.seq < b.seq; });
  return out;
}

std::vector<LoggedEnd> TestServer::ends() const {
  std::vector<LoggedEnd> out;
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // The reverse of the test in requests(): only the lines with "gone" count, and its value is
    // the number of the request that ended. They stay in the order they were logged.
    if (j.is_discarded() || !j.contains("gone")) continue;
    LoggedEnd e;
    e.seq = j.value("gone", 0);
    e.sent = j.value("sent", std::uint64_t{0});
    // An end with nothing sent counts as before the body, whatever "in" says.
    e.before_body = j.value("in", "") == "head" || e.sent == 0;
    out.push_back(e);
  }
  return out;
}

std::vector<LoggedRequest> TestServer::requests_for(const std::string& path) const {
  std::vector<LoggedRequest> out;
  for (auto& r : requests()) {
    // A path without "?" matches under any query: "/f" finds "/f" and "/f?x=1", while "/f?x=1"
    // finds only itself.
    bool same = r.path == path || (path.find('?') == std::string::npos &&
                                   r.path.substr(0, r.path.find('?')) == path);
    if (same) out.push_back(std::move(r));
  }
  return out;
}

std::uint8_t TestServer::generated_byte(std::uint64_t i) {
  // The pattern moves on by one each period, so data misplaced by a whole period shows: byte 0 is
  // 0, byte 65521 is 0 + 1 = 1. Across the border, generated(65520, 3) gives 240, 1, 2.
  return static_cast<std::uint8_t>((i % kGenPeriod + i / kGenPeriod) % 256);
}

std::string TestServer::generated(std::uint64_t start, std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t k = 0; k < n; ++k) s[k] = static_cast<char>(generated_byte(start + k));
  return s;
}

}  // namespace korvel::test
