/*
 * Starts real server programs on loopback ports and asks them for pages over plain sockets.
 * start_server takes a port from free_port, lets the caller configure for it, forks the program
 * and probes with port_open until a connection succeeds. The pid it returns stays a child of the
 * test, to be ended and reaped through stop_server. first_success sends one_status requests to
 * such a port, all under a single deadline.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvel::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The kernel completes the handshake for a listening socket before the program accepts it, so true
// means "listening", not yet "answering".
bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 asks the kernel to pick; getsockname then writes the chosen port over it in addr.
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<ServerProcess> start_server(const std::vector<std::string>& argv,
                                          const std::function<void(int port)>& configure) {
  if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0) return std::nullopt;
  // The picked port is free again once free_port closes its socket, and another process may take
  // it first, so each attempt picks anew.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port();
    configure(port);
    // c_args points into these copies, so args must stay unchanged until execv.
    std::vector<std::string> args = argv;
    std::vector<char*> c_args;
    for (std::string& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(c_args[0], c_args.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (port_open(port)) return ServerProcess{pid, port};
      int status = 0;
      // WNOHANG gives 0 while the child runs; its pid means it has ended, which saves waiting out
      // the 5 s.
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // failed (port taken?)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return std::nullopt;
}

std::string loopback_url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + (path.rfind('/', 0) == 0 ? "" : "/") + path;
}

std::vector<std::vector<std::string>> tab_separated_lines(const std::string& file) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string>& fields = lines.emplace_back();
    std::stringstream ss(line);
    // "a\t\tb" gives three fields, the middle one empty; an empty line gives an entry without
    // fields.
    for (std::string item; std::getline(ss, item, '\t');) fields.push_back(item);
  }
  return lines;
}

void stop_server(pid_t pid) {
  // kill takes 0 and negative numbers as process groups or every process, and a default
  // ServerProcess holds -1.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

namespace {

// One GET of `path` on a new connection: its status, or nullopt when no status
// line came before `deadline`.
std::optional<int> one_status(int port, const std::string& path, std::chrono::steady_clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  std::optional<int> status;
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL makes a connection closed early a failed send instead of a SIGPIPE.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got;
    while (got.find("\r\n") == std::string::npos) {
      // Taken anew each round, so an answer trickling in cannot stretch the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 200 OK"
    if (got.rfind("HTTP/1.", 0) == 0 && got.size() >= 12 && got.find("\r\n") != std::string::npos)
      status = std::atoi(got.substr(9, 3).c_str());
  }
  ::close(fd);
  return status;
}

}  // namespace

std::optional<FirstAnswer> first_success(int port, const std::string& path, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  std::optional<FirstAnswer> answer;
  do {
    const std::optional<int> status = one_status(port, path, deadline);
    const auto now = std::chrono::steady_clock::now();
    // A try without a status keeps the earlier answer: a 503 at 0.1 s followed by refused
    // connections is returned as 503 and 0.1.
    if (status) answer = FirstAnswer{*status, std::chrono::duration<double>(now - start).count()};
    if (answer && answer->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return answer;
}

}  // namespace korvel::test
