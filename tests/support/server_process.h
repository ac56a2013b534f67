// Starting a real server program (nginx, lighttpd) for a test: a free port on
// 127.0.0.1, the program started with its private configuration and waited for
// until it listens, and stopped and reaped at the end. Also small requests
// that tell how soon a server answers again.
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

// Asks for `path` with HTTP/1.1 GETs (each on a new connection, "Connection:
// close", a twentieth of a second apart) until one is answered 200 or `limit`
// has passed. The status of the last answer and the seconds from the first
// request to it, or nullopt when no status line came at all.
struct FirstAnswer {
  int status = 0;
  double seconds = 0.0;
};
std::optional<FirstAnswer> first_success(int port, const std::string& path, std::chrono::milliseconds limit);

}  // namespace korvel::test
