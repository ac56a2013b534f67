/*
 * Runs lighttpd out of a temporary directory and reads back what it served. The constructor writes
 * a configuration, starts the binary on it and keeps pid and port; if either step is impossible
 * pid_ stays -1 and started() is false. Each log() call parses the access log afresh, relying on
 * the field order that config() sets.
 */
#include "support/lighttpd_server.h"

#include <unistd.h>

#include <sstream>

#include "support/server_process.h"

namespace korvel::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBinary = "/usr/sbin/lighttpd";

std::string config(const fs::path& dir, const fs::path& root, int port, const std::string& extra) {
  std::ostringstream c;
  c << "server.document-root = \"" << root.string() << "\"\n"
    << "server.bind = \"127.0.0.1\"\n"
    << "server.port = " << port << "\n"
    << "server.errorlog = \"" << (dir / "error.log").string() << "\"\n"
    << "server.modules = (\"mod_accesslog\")\n"
    << "accesslog.filename = \"" << (dir / "access.log").string() << "\"\n"
    << "accesslog.format = \"%m\\t%U\\t%s\\t%{Range}i\\t%b\"\n"
    << "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
    << extra << "\n";
  return c.str();
}

}  // namespace

bool LighttpdServer::available() { return ::access(kBinary, X_OK) == 0; }

LighttpdServer::LighttpdServer(const std::string& extra) {
  root_ = dir_.path() / "www";
  fs::create_directories(root_);
  if (!available()) return;
  const std::string conf = (dir_.path() / "lighttpd.conf").string();
  // The configuration names the port, so it is written in the callback that receives one. -D keeps
  // lighttpd in the foreground, so the pid remains the server's own.
  auto started = start_server({kBinary, "-D", "-f", conf}, [&](int port) {
    write_file(conf, config(dir_.path(), root_, port, extra));
  });
  if (!started) return;
  pid_ = started->pid;
  port_ = started->port;
}

LighttpdServer::~LighttpdServer() { stop(); }

void LighttpdServer::stop() {
  stop_server(pid_);
  pid_ = -1;
}

std::string LighttpdServer::url(const std::string& path) const { return loopback_url(port_, path); }

std::vector<LighttpdLogEntry> LighttpdServer::log() const {
  std::vector<LighttpdLogEntry> out;
  for (const auto& f : tab_separated_lines(dir_.path() / "access.log")) {
    // Lines short of the format's five fields are skipped, since f[4] is read below; "-" as the
    // byte count becomes 0.
    if (f.size() < 5) continue;
    out.push_back({f[0], f[1], std::stoi(f[2]), f[3], f[4] == "-" ? 0 : std::stoll(f[4])});
  }
  return out;
}

}  // namespace korvel::test
