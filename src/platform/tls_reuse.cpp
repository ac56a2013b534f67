#include "platform/tls_reuse.h"

#include <openssl/ssl.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/file_ops.h"
#include "platform/trust_store.h"

namespace korvel {

namespace {

// libcurl's share handle for TLS sessions, made on first use and kept for the
// life of the process (easy handles may live until its very end).
class SessionShare {
 public:
  SessionShare() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SessionShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SessionShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SessionShare*>(self)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SessionShare*>(self)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return mutexes_[i < mutexes_.size() ? i : 0];
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

CURLSH* session_share() {
  static SessionShare* const share = new SessionShare();  // never freed: see above
  return share->handle();
}

// A CA bundle larger than this is refused (system bundles are some 200 KiB).
constexpr std::size_t kMaxBundleBytes = 16u << 20;

// Where libcurl's build finds trusted certificates: its CA bundle file and
// its CA directory (hashed by subject); either may be empty.
struct TrustFiles {
  std::string bundle;
  std::string dir;
};

// The CA file and directory libcurl was built with, asked once: only when
// the bundle can be read and this libcurl hands OpenSSL's TLS contexts to a
// callback (the directory is kept when it is one).
const TrustFiles* trust_for_own_store(CURL* easy) {
  static const TrustFiles files = [easy]() -> TrustFiles {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v == nullptr || v->ssl_version == nullptr || std::string_view(v->ssl_version).rfind("OpenSSL/", 0) != 0)
      return {};
    char* path = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) != CURLE_OK || path == nullptr) return {};
    if (::access(path, R_OK) != 0) return {};
    TrustFiles found{path, {}};
    char* dir = nullptr;
    std::error_code ec;
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr &&
        std::filesystem::is_directory(dir, ec)) {
      found.dir = dir;
    }
    return found;
  }();
  return files.bundle.empty() ? nullptr : &files;
}

// The store over the bundle and the directory, read when the first
// connection needs it (a run over plain HTTP never reads it) and kept for the
// process.
X509_STORE* own_store(const TrustFiles& files) {
  static X509_STORE* const store = [&files]() -> X509_STORE* {  // never freed: see above
    auto pem = read_regular_file(files.bundle, kMaxBundleBytes);
    return pem ? trust_store_from_bundle(*pem, files.dir.empty() ? nullptr : files.dir.c_str()) : nullptr;
  }();
  return store;
}

// libcurl calls this with every connection's fresh TLS context, before the
// handshake.
CURLcode use_own_store(CURL*, void* ssl_ctx, void* files) {
  X509_STORE* store = own_store(*static_cast<const TrustFiles*>(files));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace

void share_tls_state(CURL* easy) {
  const TrustFiles* files = trust_for_own_store(easy);
  if (files != nullptr && curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_own_store) == CURLE_OK) {
    // libcurl reads no CA file or directory of its own: every connection
    // takes the one store.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustFiles*>(files));
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (CURLSH* share = session_share()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
}

}  // namespace korvel
