#include "platform/curl_multi.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "core/text.h"
#include "platform/tls_reuse.h"

namespace korvel {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr std::size_t kHeadFields = 16;

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Whether the descriptor is ready now in `direction` (POLLIN or POLLOUT).
bool ready_now(int fd, short direction) {
  pollfd p{fd, direction, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (direction | POLLERR | POLLHUP)) != 0;
}

// Sends the acknowledgement of what was just read instead of delaying it. A
// server that holds back the short tail of a response until its earlier
// segments are acknowledged (Nagle, or TCP_CORK) otherwise waits for the
// receiver's delayed-ACK timer, 40 ms on Linux, at the end of many ranged
// answers. Not a TCP socket (or not Linux): nothing to do.
void acknowledge_now(int fd) {
#ifdef TCP_QUICKACK
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)fd;
#endif
}

}  // namespace

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, name)) return &v;
  return nullptr;
}

// ---- HttpTransfer ----

HttpTransfer::HttpTransfer() {
  global_init();
  easy_ = curl_easy_init();
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpTransfer::header_cb);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpTransfer::write_cb);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Redirects libcurl follows are held to these as well.
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  share_tls_state(easy_);
}

HttpTransfer::~HttpTransfer() {
  if (multi_ != nullptr) multi_->remove(*this);
  curl_easy_cleanup(easy_);
  curl_slist_free_all(request_headers_);
}

namespace {
int linger_zero(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  return CURL_SOCKOPT_OK;
}
}  // namespace

void HttpTransfer::reset_connections_on_close() {
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &linger_zero);
}

void HttpTransfer::set_request_headers(const HttpHeaders& headers) {
  curl_slist* list = nullptr;
  std::string line;  // one buffer for every line: libcurl copies each
  for (const auto& [name, value] : headers) {
    // "Name:" alone would delete a header; "Name;" sends it empty.
    line.assign(name);
    line += value.empty() ? ";" : ": ";
    line += value;
    list = curl_slist_append(list, line.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
  curl_slist_free_all(request_headers_);
  request_headers_ = list;
}

void HttpTransfer::set_url(std::string_view url) { url_.assign(url); }

void HttpTransfer::apply_url(RecentUrls& recent) {
  if (url_.empty()) return;
  if (!url_used_ || url_used_->text() != url_) url_used_ = recent.get(url_);
  url_used_->apply(easy_);
}

void HttpTransfer::follow_redirects(long max) {
  if (max <= 0 && !follows_) return;  // libcurl's default: nothing to undo
  follows_ = max > 0;
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, follows_ ? 1L : 0L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, max);
}

void HttpTransfer::pause() {
  if (paused_) return;
  paused_ = true;
  curl_easy_pause(easy_, CURLPAUSE_RECV);
}

void HttpTransfer::resume() {
  if (!paused_) return;
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void HttpTransfer::recheck() {
  if (multi_ != nullptr && watched_) multi_->recheck(*this);
}

// A handle that carried an exchange is replaced by a copy of its options:
// duphandle takes every option set and none of the state (a share handle is
// the exception: it is not copied, and one set in the constructor must be set
// on the copy again here).
bool HttpTransfer::reset_for_perform() {
  if (used_) {
    CURL* fresh = curl_easy_duphandle(easy_);
    if (fresh == nullptr) return false;
    curl_easy_cleanup(easy_);
    easy_ = fresh;
    share_tls_state(easy_);
  }
  used_ = true;
  refusal_.clear();
  head_ = HttpHead{};
  in_head_ = false;
  head_complete_ = false;
  stopped_at_head_ = false;
  paused_ = false;
  body_bytes_ = 0;
  finished_ = false;
  end_ = TransferEnd{};
  error_buffer_[0] = '\0';
  return true;
}

std::size_t HttpTransfer::header_cb(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<HttpTransfer*>(self)->on_header_line(std::string_view(data, size * n));
}

std::size_t HttpTransfer::write_cb(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<HttpTransfer*>(self)->on_write(data, size * n);
}

std::size_t HttpTransfer::on_header_line(std::string_view line) {
  const std::size_t taken = line.size();
  if (line.starts_with("HTTP/")) {  // a new response: forget any earlier head
    head_.headers.clear();
    head_.status = 0;
    in_head_ = true;
    head_complete_ = false;
    return taken;
  }
  if (!in_head_) return taken;  // trailers after the body
  std::string_view content = trim_blanks(line);
  if (!content.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
      head_.headers.back().second += " ";  // folded continuation line
      head_.headers.back().second += content;
      return taken;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return taken;
    // A head has a dozen fields or so: one allocation for the list instead of
    // one per doubling.
    if (head_.headers.capacity() == 0) head_.headers.reserve(kHeadFields);
    auto& [name, value] = head_.headers.emplace_back(trim_blanks(content.substr(0, colon)),
                                                     trim_blanks(content.substr(colon + 1)));
    for (char& c : name) c = fold_ascii(c);
    return taken;
  }
  // The blank line that ends a head.
  in_head_ = false;
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  head_.status = status;
  if (status == 101) {
    // libcurl reads an unasked 101 as the final answer and hands whatever
    // follows as its body.
    return refuse("unexpected interim answer HTTP 101 where a final answer was expected");
  }
  if (status >= 100 && status < 200) return taken;  // interim response
  if (follows_ && status >= 300 && status < 400) {
    const std::string* location = find_header(head_.headers, "location");
    if (location != nullptr && !location->empty()) return taken;  // libcurl follows it
  }
  char* url = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
  head_.url = url != nullptr ? url : "";
  head_complete_ = true;
  if (on_head && on_head(head_) == HeadAction::Stop) {
    stopped_at_head_ = true;
    return 0;  // aborts the transfer before any body byte is read
  }
  return taken;
}

std::size_t HttpTransfer::refuse(std::string text) {
  refusal_ = std::move(text);
  return 0;  // aborts the transfer with CURLE_WRITE_ERROR
}

std::size_t HttpTransfer::on_write(const char* data, std::size_t n) {
  // Bytes libcurl hands on as a body while no head but an interim one came.
  if (!head_complete_ && head_.status < 200) return refuse("answer body before a final head");
  if (!on_body) {
    body_bytes_ += n;
    return n;
  }
  std::size_t r = on_body(data, n);
  if (r == kPauseBody) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (r == n) body_bytes_ += n;
  return r;
}

// ---- perform ----

Task<std::optional<TransferEnd>> perform_quiet(HttpTransfer& t) {
  // A coroutine cancelled before (one that goes on when cancelled) asks nothing.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  Executor ex = co_await asio::this_coro::executor;
  CurlMulti& multi = CurlMulti::of(ex);
  if (!t.reset_for_perform()) co_return TransferEnd{CURLE_OUT_OF_MEMORY, "cannot make an easy handle", false};
  t.apply_url(multi.recent_urls_);
  multi.add(t);
  if (t.finished_) co_return t.end_;  // could not be added
  // An exchange given up (or a wait that threw) leaves the multi handle.
  struct Leave {
    HttpTransfer& t;
    ~Leave() {
      if (t.multi_ != nullptr) t.multi_->remove(t);
    }
  } leave{t};
  // A watch that gives the exchange up at once ends it as a cancellation does.
  if (!multi.watch(t)) co_return std::nullopt;
  // The wait keeps the io_context busy, as a pending operation would.
  auto busy = asio::prefer(multi.io_.get_executor(), asio::execution::outstanding_work.tracked);
  const bool resumed = co_await t.parked_.wait();
  if (!resumed) co_return std::nullopt;
  co_return t.end_;
}

Task<TransferEnd> perform(HttpTransfer& t) {
  std::optional<TransferEnd> end = co_await perform_quiet(t);
  if (!end) throw asio::system_error(asio::error::operation_aborted);
  co_return std::move(*end);
}

// ---- CurlMulti ----

asio::execution_context::id CurlMulti::id;

struct CurlMulti::Watch {
  Watch(asio::io_context& io, curl_socket_t fd) : desc(io, fd) {}
  asio::posix::stream_descriptor desc;  // does not own fd: released before destruction
  int action = 0;                       // CURL_POLL_IN / OUT / INOUT
  bool reading = false;                 // a read wait (or a posted read event) is pending
  bool writing = false;
  bool closed = false;
};

CurlMulti::CurlMulti(asio::execution_context& ctx)
    : asio::execution_context::service(ctx),
      io_(static_cast<asio::io_context&>(ctx)),
      timer_(io_),
      watch_alarm_(io_.get_executor(), [this] { look_at_watches(); }) {
  global_init();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::socket_cb);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::timer_cb);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // One request per connection at a time: no pipelining, no multiplexing.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
}

CurlMulti::~CurlMulti() {
  shutdown();
  curl_multi_cleanup(multi_);
}

CurlMulti& CurlMulti::of(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<CurlMulti>(static_cast<asio::io_context&>(ctx));
}

void CurlMulti::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // The coroutines still waiting in perform() go as the io_context's pending
  // handlers do: destroyed, never resumed.
  for (HttpTransfer* t : std::unordered_set<HttpTransfer*>(active_)) {
    remove(*t);
    t->parked_.drop();
  }
  for (auto& [fd, w] : watches_) {
    w->closed = true;
    w->desc.release();
  }
  watches_.clear();
  timer_.cancel();
  watch_alarm_.unset();
}

void CurlMulti::add(HttpTransfer& t) {
  if (shut_down_) {
    t.finished_ = true;
    t.end_ = {CURLE_ABORTED_BY_CALLBACK, "the executor is shutting down", false};
    return;
  }
  t.multi_ = this;
  active_.insert(&t);
  CURLMcode rc = curl_multi_add_handle(multi_, t.easy_);
  if (rc != CURLM_OK) {
    active_.erase(&t);
    t.multi_ = nullptr;
    t.finished_ = true;
    t.end_ = {CURLE_FAILED_INIT, curl_multi_strerror(rc), false};
  }
}

void CurlMulti::remove(HttpTransfer& t) {
  if (active_.erase(&t) == 0) return;
  unwatch(t);
  curl_multi_remove_handle(multi_, t.easy_);
  t.multi_ = nullptr;
}

// ---- watches ----

bool CurlMulti::watch(HttpTransfer& t) {
  if (!t.on_watch) return true;
  const std::optional<SteadyTime> at = t.on_watch();
  if (!at) return false;
  t.watched_ = true;
  t.watch_at_ = *at;
  watched_.push_back(&t);
  if (*at < watch_alarm_.at()) watch_alarm_.set(*at);
  return true;
}

void CurlMulti::unwatch(HttpTransfer& t) {
  if (!t.watched_) return;
  t.watched_ = false;
  std::erase(watched_, &t);
}

void CurlMulti::recheck(HttpTransfer& t) {
  t.watch_at_ = SteadyTime::min();
  watch_alarm_.ring_soon();
}

// Calls the watches that are due; one that gives its exchange up ends its
// perform() as a cancellation would. A recheck asked for during a call is
// served by the next look, soon.
void CurlMulti::look_at_watches() {
  const SteadyTime now = std::chrono::steady_clock::now();
  SteadyTime next = SteadyTime::max();
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    HttpTransfer* t = watched_[i];
    if (t->watch_at_ <= now) {
      t->watch_at_ = SteadyTime::max();
      const std::optional<SteadyTime> at = t->on_watch();
      // The call may have ended exchanges, this one included.
      if (!t->watched_ || i >= watched_.size() || watched_[i] != t) continue;
      if (!at) {
        unwatch(*t);
        t->parked_.resume(asio::error::operation_aborted);
        --i;
        continue;
      }
      if (t->watch_at_ == SteadyTime::max()) t->watch_at_ = *at;
    }
    next = std::min(next, t->watch_at_);
  }
  watch_alarm_.set(next);  // min(): a recheck asked for meanwhile
}

int CurlMulti::socket_cb(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
  auto* self = static_cast<CurlMulti*>(self_ptr);
  auto it = self->watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->watches_.end()) {
      it->second->closed = true;
      it->second->desc.release();  // cancels its waits; libcurl closes the fd
      self->watches_.erase(it);
    }
    return 0;
  }
  if (self->shut_down_) return 0;
  std::shared_ptr<Watch> w;
  if (it == self->watches_.end()) {
    try {
      w = std::make_shared<Watch>(self->io_, fd);
    } catch (const std::exception&) {
      return -1;
    }
    self->watches_.emplace(fd, w);
  } else {
    w = it->second;
  }
  w->action = what;
  self->arm(w);
  return 0;
}

int CurlMulti::timer_cb(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<CurlMulti*>(self_ptr);
  if (self->shut_down_) return 0;
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // "Now" comes with every new request: a posted call costs no timer
    // reprogramming, and an extra timeout action is harmless to libcurl.
    self->timer_.cancel();
    asio::post(self->io_, [self] {
      if (!self->shut_down_) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait([self](const asio::error_code& ec) {
    if (!ec && !self->shut_down_) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// Waits for readiness in each direction libcurl wants. Asio's reactor is
// edge-triggered and libcurl may leave data unread, so readiness is checked
// with a zero-time poll first and reported at once when present.
void CurlMulti::arm(const std::shared_ptr<Watch>& w) {
  const int fd = w->desc.native_handle();
  auto want = [&](int dir, bool& pending, short poll_dir, asio::posix::descriptor_base::wait_type wt) {
    if (!(w->action & dir) || pending) return;
    pending = true;
    if (ready_now(fd, poll_dir)) {
      asio::post(io_, [this, w, dir] { on_ready(w, dir); });
    } else {
      w->desc.async_wait(wt, [this, w, dir](const asio::error_code& ec) {
        if (ec) {
          (dir == CURL_POLL_IN ? w->reading : w->writing) = false;
          return;
        }
        on_ready(w, dir);
      });
    }
  };
  want(CURL_POLL_IN, w->reading, POLLIN, asio::posix::descriptor_base::wait_read);
  want(CURL_POLL_OUT, w->writing, POLLOUT, asio::posix::descriptor_base::wait_write);
}

void CurlMulti::on_ready(const std::shared_ptr<Watch>& w, int dir) {
  (dir == CURL_POLL_IN ? w->reading : w->writing) = false;
  if (w->closed || shut_down_) return;
  const int fd = w->desc.native_handle();
  socket_action(fd, dir == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  if (w->closed || shut_down_) return;
  if (dir == CURL_POLL_IN) acknowledge_now(fd);
  arm(w);
}

void CurlMulti::socket_action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  drain_messages();
}

void CurlMulti::drain_messages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    HttpTransfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    CURLcode code = msg->data.result;
    if (t == nullptr) continue;
    const bool watched = t->watched_;
    remove(*t);
    TransferEnd end;
    if (t->stopped_at_head_ && code == CURLE_WRITE_ERROR) {
      end.stopped_at_head = true;
    } else if (!t->refusal_.empty() && code == CURLE_WRITE_ERROR) {
      end.code = CURLE_WEIRD_SERVER_REPLY;
      end.error = t->refusal_;
    } else if (code != CURLE_OK) {
      end.code = code;
      end.error = t->error_buffer_[0] != '\0' ? std::string(t->error_buffer_) : curl_easy_strerror(code);
    }
    t->end_ = std::move(end);
    t->finished_ = true;
    t->parked_.resume({}, watched ? 2 : 1);
  }
}

}  // namespace korvel
