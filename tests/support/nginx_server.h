// A private nginx on 127.0.0.1 for tests that need plain, fast range serving:
// its own configuration, document root, logs and port under a temporary
// directory; stopped and reaped when the object goes. Tests skip when nginx is
// not installed (scripts/setup installs it).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvel::test {

struct NginxLogEntry {
  std::string method;
  std::string uri;
  int status = 0;
  std::string range;     // the Range request header, "-" when absent
  std::string if_range;  // the If-Range request header, "-" when absent
  long connection = 0;   // nginx's connection serial number
  long long bytes_sent = 0;
  double end_time = 0.0;      // when the request ended, Unix seconds (millisecond resolution)
  double request_time = 0.0;  // seconds from its first byte read to its end
  bool session_reused = false;  // over TLS: the connection resumed an earlier session
};

// A server certificate and its key (PEM files) for an HTTPS server.
struct NginxTls {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class NginxServer {
 public:
  // `extra_locations` is pasted into the server block (e.g. a limit_rate
  // location), `http_extra` into the http block (e.g. a limit_conn_zone).
  // With `tls` the server speaks HTTPS only, and url() gives https URLs.
  explicit NginxServer(const std::string& extra_locations = "", const std::string& http_extra = "",
                       std::optional<NginxTls> tls = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  static bool available();
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }  // the master's
  int port() const { return port_; }
  // The document root; files placed here are served at /<name>.
  const std::filesystem::path& root() const { return root_; }
  std::string url(const std::string& path) const;
  // Parsed access log (flushed on every request).
  std::vector<NginxLogEntry> log() const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::optional<NginxTls> tls_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Writes `size` bytes of a deterministic pattern (distinct at every offset
// modulo a large prime) and returns the path.
std::filesystem::path write_pattern_file(const std::filesystem::path& p, std::uint64_t size,
                                         std::uint32_t seed = 1);

}  // namespace korvel::test
