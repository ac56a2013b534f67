#include "platform/tls_reuse.h"

#include <openssl/ssl.h>

#include <unistd.h>

#include <array>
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

// libcurl's built-in CA bundle file, when it can be read and this libcurl
// hands OpenSSL's TLS contexts to a callback; asked once.
const char* bundle_for_own_store(CURL* easy) {
  static const std::string bundle = [easy]() -> std::string {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v == nullptr || v->ssl_version == nullptr || std::string_view(v->ssl_version).rfind("OpenSSL/", 0) != 0)
      return {};
    char* path = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) != CURLE_OK || path == nullptr) return {};
    return ::access(path, R_OK) == 0 ? path : "";
  }();
  return bundle.empty() ? nullptr : bundle.c_str();
}

// The store over the bundle, read when the first connection needs it (a run
// over plain HTTP never reads it) and kept for the process.
X509_STORE* bundle_store(const char* bundle) {
  static X509_STORE* const store = [bundle]() -> X509_STORE* {  // never freed: see above
    auto pem = read_regular_file(bundle, kMaxBundleBytes);
    return pem ? trust_store_from_bundle(*pem) : nullptr;
  }();
  return store;
}

// libcurl calls this with every connection's fresh TLS context, before the
// handshake.
CURLcode use_bundle_store(CURL*, void* ssl_ctx, void* bundle) {
  X509_STORE* store = bundle_store(static_cast<const char*>(bundle));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace

void share_tls_state(CURL* easy) {
  const char* bundle = bundle_for_own_store(easy);
  if (bundle != nullptr && curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_bundle_store) == CURLE_OK) {
    // libcurl reads no CA file or directory of its own: every connection
    // takes the one store.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<char*>(bundle));
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (CURLSH* share = session_share()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
}

}  // namespace korvel
