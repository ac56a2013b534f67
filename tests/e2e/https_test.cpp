// Downloads over HTTPS from a loopback nginx whose certificate comes from a CA
// made for the test. korvel trusts it as it trusts any CA: through libcurl's
// CA bundle file, which each run sees replaced by the test's own bundle in a
// private mount namespace (unshare); the machine's store is never touched.
// What HTTPS must not cost per connection is counted from outside: the opens
// of the bundle file (inotify) and the sessions nginx saw resumed.
//
// Skipped where nginx, openssl, unshare or unprivileged namespaces are missing.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "download_harness.h"
#include "platform/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

bool runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// libcurl's own default CA bundle (CURLINFO_CAINFO), the file a private
// namespace replaces, or its CA directory (CURLINFO_CAPATH).
std::string libcurl_default(CURLINFO what) {
  CURL* easy = curl_easy_init();
  char* path = nullptr;
  std::string found;
  if (easy != nullptr && curl_easy_getinfo(easy, what, &path) == CURLE_OK && path != nullptr) found = path;
  curl_easy_cleanup(easy);
  return found;
}
std::string default_ca_bundle() { return libcurl_default(CURLINFO_CAINFO); }

// A CA, and a certificate for 127.0.0.1 that it signed.
bool make_certificates(const fs::path& dir) {
  const std::string d = dir.string();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  write_file(dir / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  return runs("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
              "/ca.pem -days 2 -subj /CN=korvel-test-ca") &&
         runs("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
              "/server.csr -subj /CN=127.0.0.1") &&
         runs("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
              "/ca.key -CAcreateserial -days 2 -out " + d + "/server.pem -extfile " + d + "/server.ext");
}

// Counts the opens of one file while it lives. The closes are watched too:
// inotify merges an event into an unread identical one before it, and an open
// after a close is never identical to the event before it.
class OpenCounter {
 public:
  explicit OpenCounter(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE);
  }
  ~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  int opens() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        opens_ += (e->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

class HttpsDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string system_bundle = default_ca_bundle();
    if (!NginxServer::available() || system_bundle.empty() || !fs::exists(system_bundle) ||
        !runs("openssl version") || !runs("unshare -rm true"))
      GTEST_SKIP() << "needs nginx, openssl, a CA bundle and unprivileged mount namespaces";
    ASSERT_TRUE(make_certificates(certs_.path()));
    // Each connection paced, so that every file runs on several connections at
    // once however fast the machine: an unpaced 1 MiB may end on one or two.
    server_.emplace("limit_rate 1m;", "", NginxTls{certs_ / "server.pem", certs_ / "server.key"});
    ASSERT_TRUE(server_->started());
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
      write_pattern_file(server_->root() / name, 1 << 20, static_cast<std::uint32_t>(name[0]));
    bind_over(certs_ / "ca.pem", system_bundle);
  }

  // Each run sees `private_path` in place of `system_path`.
  void bind_over(const fs::path& private_path, const std::string& system_path) {
    env_.launcher = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                     "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh",
                     private_path.string(), system_path};
  }

  // Fetches the three files with up to four connections each.
  KorvelRun download() {
    const fs::path out = env_.work() / "out";
    KorvelRun run = env_.run({"--connections", "4", "--output", out.string(), server_->url("/a.bin"),
                              server_->url("/b.bin"), server_->url("/c.bin")});
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
      EXPECT_EQ(read_file(out / name), read_file(server_->root() / name)) << name;
    return run;
  }

  // nginx's connections in the order it accepted them (their serial numbers),
  // each with whether it resumed an earlier TLS session.
  std::vector<std::pair<long, bool>> connections() const {
    std::map<long, bool> seen;
    for (const NginxLogEntry& e : server_->log()) seen.emplace(e.connection, e.session_reused);
    return {seen.begin(), seen.end()};
  }

  TempDir certs_;
  std::optional<NginxServer> server_;
  KorvelEnv env_;
};

// Without the test's CA in the bundle (the machine's own bundle), the server's
// certificate vouches for nothing: the download fails and leaves no file.
TEST_F(HttpsDownload, RefusesAServerNoTrustedCertificateVouchesFor) {
  env_.launcher.clear();
  const fs::path out = env_.work() / "out";
  const KorvelRun run = env_.run({"--output", out.string(), server_->url("/a.bin")});
  EXPECT_NE(run.status, 0) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("certificate"), std::string::npos) << run.out << run.err;
  EXPECT_FALSE(fs::exists(out / "a.bin"));
}

// A CA that libcurl's bundle lacks but its CA directory holds, as a file
// named by its subject's hash, is trusted as libcurl trusts it; without that
// file the same server is refused. Each run sees a private copy of the
// directory (with the machine's bundle, when the bundle lives there).
TEST_F(HttpsDownload, TrustsACaFoundOnlyInTheCertificateDirectory) {
  const std::string system_dir = libcurl_default(CURLINFO_CAPATH);
  if (system_dir.empty() || !fs::is_directory(system_dir)) GTEST_SKIP() << "libcurl has no CA directory";
  const fs::path dir = certs_ / "ca-dir";
  fs::create_directories(dir);
  const fs::path system_bundle = default_ca_bundle();
  if (system_bundle.parent_path() == fs::path(system_dir)) {
    fs::copy_file(system_bundle, dir / system_bundle.filename());
  }
  bind_over(dir, system_dir);
  SystemProcessRunner openssl;
  auto hashed = openssl.run_process({"openssl", {"x509", "-noout", "-hash", "-in", (certs_ / "ca.pem").string()}, {}, {}});
  ASSERT_TRUE(hashed && hashed->exit_code == 0);
  const std::string hash = hashed->stdout_text.substr(0, hashed->stdout_text.find('\n'));

  const fs::path out = env_.work() / "out";
  const KorvelRun absent = env_.run({"--output", out.string(), server_->url("/a.bin")});
  EXPECT_NE(absent.status, 0) << absent.out << absent.err;
  EXPECT_NE((absent.out + absent.err).find("certificate"), std::string::npos) << absent.out << absent.err;
  EXPECT_FALSE(fs::exists(out / "a.bin"));

  fs::copy_file(certs_ / "ca.pem", dir / (hash + ".0"));
  const KorvelRun trusted = env_.run({"--output", out.string(), server_->url("/a.bin")});
  ASSERT_EQ(trusted.status, 0) << trusted.out << trusted.err;
  EXPECT_EQ(read_file(out / "a.bin"), read_file(server_->root() / "a.bin"));
}

TEST_F(HttpsDownload, ReadsTheTrustedCertificatesOncePerRun) {
  OpenCounter bundle(certs_ / "ca.pem");
  const KorvelRun run = download();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_GE(connections().size(), 4u) << "too few connections to tell";
  EXPECT_EQ(bundle.opens(), 1);
}

// Every connection korvel makes belongs to another libcurl handle, so without
// a cache shared among them none resumes. Connections that start close
// together may find no session at hand yet (seen on a loaded machine), so the
// test asks for one resumed connection, not for all.
TEST_F(HttpsDownload, LaterConnectionsResumeTheTlsSessionOfAnEarlierOne) {
  const KorvelRun run = download();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto seen = connections();
  ASSERT_GE(seen.size(), 4u) << "too few connections to tell";
  EXPECT_FALSE(seen.front().second);
  std::size_t resumed = 0;
  std::string handshakes;
  for (const auto& [serial, reused] : seen) {
    resumed += reused;
    handshakes += reused ? 'r' : '.';
  }
  EXPECT_GE(resumed, 1u) << "resumed (r) or full (.) handshakes: " << handshakes;
}

}  // namespace
}  // namespace korvel::test
