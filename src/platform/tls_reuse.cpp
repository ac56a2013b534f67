#include "platform/tls_reuse.h"

#include <unistd.h>

#include <array>
#include <mutex>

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

// Whether libcurl's built-in CA bundle file can be read; asked once.
bool default_bundle_readable(CURL* easy) {
  static const bool readable = [easy] {
    char* bundle = nullptr;
    return curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr &&
           ::access(bundle, R_OK) == 0;
  }();
  return readable;
}

}  // namespace

void share_tls_state(CURL* easy) {
  if (default_bundle_readable(easy)) curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (CURLSH* share = session_share()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
}

}  // namespace korvel
