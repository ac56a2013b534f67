// Starting a real server program (nginx, lighttpd) for a test: a free port on
// 127.0.0.1, the program started with its private configuration and waited for
// until it listens, and stopped and reaped at the end. Also a small request
// that tells whether a server answers at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// A port nothing listens on now (the system's pick).
int free_port();

// Starts `argv` for each of up to five free ports that `configure` (given the
// port) writes the configuration for, until one listens within 5 s. Returns
// the process and its port, or nullopt (the program missing or failing).
struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
};
std::optional<ServerProcess> start_server(const std::vector<std::string>& argv,
                                          const std::function<void(int port)>& configure);

// "http://127.0.0.1:{port}/{path}".
std::string loopback_url(int port, const std::string& path);

// The lines of a log file of tab-separated fields, each split at its tabs.
std::vector<std::vector<std::string>> tab_separated_lines(const std::string& file);

// SIGTERM, then waits for the process (the servers stop their workers then).
void stop_server(pid_t pid);

// The status of an HTTP/1.1 GET of `path` (a new connection, "Connection:
// close") and the seconds its status line took to come, or nullopt when none
// came within `limit`.
struct FirstAnswer {
  int status = 0;
  double seconds = 0.0;
};
std::optional<FirstAnswer> first_answer(int port, const std::string& path,
                                        std::chrono::milliseconds limit);

}  // namespace korvel::test
