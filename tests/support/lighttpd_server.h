// A private lighttpd on 127.0.0.1 for tests of a server that rations its
// connections: its own configuration, document root, logs and port under a
// temporary directory; stopped and reaped when the object goes (or by stop()).
// Tests skip when lighttpd is not installed (scripts/setup installs it).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvel::test {

struct LighttpdLogEntry {
  std::string method;
  std::string uri;
  int status = 0;
  std::string range;  // the Range request header, "-" when absent
  long long bytes_sent = 0;
};

class LighttpdServer {
 public:
  // `extra` is appended to the configuration (e.g. "server.max-connections = 2").
  explicit LighttpdServer(const std::string& extra = "");
  ~LighttpdServer();
  LighttpdServer(const LighttpdServer&) = delete;
  LighttpdServer& operator=(const LighttpdServer&) = delete;

  static bool available();
  bool started() const { return pid_ > 0; }
  int port() const { return port_; }
  // The document root; files placed here are served at /<name>.
  const std::filesystem::path& root() const { return root_; }
  std::string url(const std::string& path) const;
  // Stops the server (its access log is complete then).
  void stop();
  // Parsed access log; complete once the server has stopped.
  std::vector<LighttpdLogEntry> log() const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace korvel::test
