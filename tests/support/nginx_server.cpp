/*
 * Runs nginx out of a temporary directory, over HTTP or HTTPS, and turns its access log into
 * entries tests can check. The constructor makes the directories, writes the configuration for the
 * port it is handed and starts the master; when nginx is absent or does not start, pid_ stays -1.
 * config() and log() share one contract, the order of the tab-separated log fields, and must
 * change together. A separate helper generates files whose bytes can be recomputed from their
 * offsets.
 */
#include "support/nginx_server.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/server_process.h"

namespace korvel::test {

namespace fs = std::filesystem;

namespace {

const char* nginx_binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

std::string config(const fs::path& dir, const fs::path& root, int port, const std::string& extra,
                   const std::string& http_extra, const std::optional<NginxTls>& tls) {
  std::ostringstream c;
  // Started as root, nginx would otherwise run its workers as an unprivileged user, who may be
  // unable to read the temporary directory.
  if (::geteuid() == 0) c << "user root root;\n";
  c << "worker_processes 1;\n"
    << "pid " << (dir / "nginx.pid").string() << ";\n"
    << "error_log " << (dir / "error.log").string() << " warn;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  default_type application/octet-stream;\n"
    << "  sendfile on; tcp_nopush on; keepalive_requests 100000;\n"
    << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
    << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
    << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
    << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
    << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
    << "  log_format krv '$request_method\\t$uri\\t$status\\t$http_range\\t$http_if_range\\t"
       "$connection\\t$body_bytes_sent\\t$msec\\t$request_time\\t$ssl_session_reused';\n"
    << "  access_log " << (dir / "access.log").string() << " krv;\n"
    << http_extra << "\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << (tls ? " ssl" : "") << ";\n";
  if (tls) {
    // The protocols of current nginx releases, and a session cache: sessions
    // may be resumed with TLS 1.2 (by their IDs) as with TLS 1.3 (by tickets).
    c << "    ssl_certificate " << tls->certificate.string() << ";\n"
      << "    ssl_certificate_key " << tls->key.string() << ";\n"
      << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      << "    ssl_session_cache shared:krv:1m;\n";
  }
  c << "    root " << root.string() << ";\n"
    << extra << "\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

}  // namespace

bool NginxServer::available() { return nginx_binary() != nullptr; }

NginxServer::NginxServer(const std::string& extra_locations, const std::string& http_extra,
                         std::optional<NginxTls> tls)
    : tls_(std::move(tls)) {
  root_ = dir_.path() / "www";
  fs::create_directories(root_);
  fs::create_directories(dir_.path() / "tmp");
  const char* bin = nginx_binary();
  if (!bin) return;
  const std::string prefix = dir_.path().string() + "/";
  const std::string conf = (dir_.path() / "nginx.conf").string();
  // "daemon off" keeps the master from forking away, so the pid that is stored here is the one to
  // stop. The callback reads tls_, because the tls parameter has already been moved from.
  auto started = start_server({bin, "-p", prefix, "-c", conf, "-g", "daemon off;"}, [&](int port) {
    write_file(conf, config(dir_.path(), root_, port, extra_locations, http_extra, tls_));
  });
  if (!started) return;
  pid_ = started->pid;
  port_ = started->port;
}

// Fast shutdown: the master stops its workers.
NginxServer::~NginxServer() { stop_server(pid_); }

std::string NginxServer::url(const std::string& path) const {
  const std::string plain = loopback_url(port_, path);
  // Swaps the four characters of "http" for "https" and keeps the rest, port and path included.
  return tls_ ? "https" + plain.substr(4) : plain;
}

std::vector<NginxLogEntry> NginxServer::log() const {
  std::vector<NginxLogEntry> out;
  for (const auto& f : tab_separated_lines(dir_.path() / "access.log")) {
    // Seven fields are required; the two times and the session mark are read only when present, so
    // a shorter line keeps their defaults. $ssl_session_reused is "r" for a resumed session.
    if (f.size() < 7) continue;
    NginxLogEntry e{f[0], f[1], std::stoi(f[2]), f[3], f[4], std::stol(f[5]), std::stoll(f[6])};
    if (f.size() >= 9) {
      e.end_time = std::stod(f[7]);
      e.request_time = std::stod(f[8]);
    }
    e.session_reused = f.size() >= 10 && f[9] == "r";
    out.push_back(e);
  }
  return out;
}

// Each byte depends only on its offset in the file and the seed, not on how the writes are split:
// with seed 1, offset 0 gives 1 and offset 1 gives 187 (324027 ^ 1 ^ 1, low eight bits). Only the
// seed's low eight bits count, so seeds 1 and 257 write the same file. An existing file is
// replaced.
fs::path write_pattern_file(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  std::uint64_t written = 0;
  while (written < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - written));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t off = written + i;
      buf[i] = static_cast<char>(((off * 2654435761u) >> 13) ^ (off % 251) ^ seed);
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  return p;
}

}  // namespace korvel::test
