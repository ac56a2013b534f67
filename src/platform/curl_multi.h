// HTTP transfers over libcurl's multi interface, driven by the io_context of the
// calling coroutine (see platform/runtime.h). libcurl tells us which sockets to
// watch and when to wake it (socket and timer callbacks); Asio watches them with
// non-owning descriptors and calls curl_multi_socket_action. All libcurl
// callbacks, and so every callback of ours below, run on the executor thread.
//
// The coroutine that awaits perform() must run on an io_context's executor
// (the Runtime's): the multi handle is a service of that io_context.
//
// Use:
//   HttpTransfer t;                              // one easy handle, reusable
//   t.set_url(url);
//   curl_easy_setopt(t.easy(), CURLOPT_BUFFERSIZE, 65536L);   // any option, directly
//   t.set_request_headers({{"range", "bytes=0-99"}});
//   t.on_head = [](const HttpHead& h) { return HeadAction::Stop; };   // head only
//   t.on_body = [&](const char* p, std::size_t n) { ...; return n; };  // body sink
//   TransferEnd end = co_await perform(t);        // cancellable
//
// - Every perform() runs on an easy handle that never carried an exchange
//   before: the handle of an earlier perform is dropped and a copy of its
//   options made (libcurl 7.88 keeps pointers into the freed headers of the
//   previous exchange, which a malformed answer on a reused handle reaches).
//   The connections live in the multi handle's cache and are kept.
// - A URL given with set_url is handed to libcurl parsed (platform/preparsed_url.h),
//   the parse shared by the exchanges of the multi handle that ask that URL.
// - The head handed to on_head and kept in head() is that of the final response
//   only: 1xx heads are skipped, the header list restarts at every status line,
//   and when follow_redirects() is on, the heads of redirects libcurl follows are
//   skipped too. Header names are lower-cased, values trimmed of blanks. A 101
//   (which libcurl takes for the final answer, handing what follows as body)
//   and any body byte before a final head (or after an interim one only) end
//   the exchange with an error: no byte of a head ever reaches on_body.
// - on_head returning Stop ends the transfer right there: perform() completes
//   with stopped_at_head set and code CURLE_OK; the body is never read and the
//   connection is closed.
// - on_body receives the final response's body straight from libcurl's buffer
//   (no copy, no coroutine switch). Return n to take the chunk, kPauseBody to
//   pause the transfer (the same chunk comes again after resume()), anything
//   else to abort it (CURLE_WRITE_ERROR). Without on_body the body is dropped.
// - pause()/resume() stop and restart receiving from outside the callbacks;
//   resume() may call on_body at once with data libcurl had buffered.
// - Every handle reads the trusted certificates once per multi handle and
//   resumes TLS sessions made by other handles (platform/tls_reuse.h).
// - Cancelling the coroutine that awaits perform() (e.g. racing it against a timer)
//   removes the easy handle from the multi handle, closing its connection, and
//   throws asio::error::operation_aborted. perform_quiet() is the same exchange
//   with the cancellation a value (nullopt), for a coroutine that goes on when
//   cancelled (this_coro::throw_if_cancelled(false)) and ends by itself: no
//   exception, whose first throw pages in the unwinder's tables, is paid.
// - on_watch, when set, looks after the exchange while perform() waits: it is
//   called once the exchange has started and again whenever the time it
//   returned has come (or recheck() asked for it); returning nullopt gives the
//   exchange up as a cancellation would (operation_aborted). The times of all
//   transfers share one alarm (runtime.h): an exchange costs no timer of its
//   own. A watched exchange that ends by itself resumes perform() one turn of
//   the event loop later than an unwatched one, as a wait raced against its
//   watch would: the handlers already queued (other exchanges' data) run first.
//
// Error conventions: transport failures are values (TransferEnd with libcurl's
// code and error text); only cancellation throws, and not from perform_quiet().
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/preparsed_url.h"
#include "platform/runtime.h"

namespace korvel {

// Header fields in order; names lower-case in responses.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (compared ignoring ASCII case), or nullptr.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

struct HttpHead {
  long status = 0;
  std::string url;      // the URL that answered (after redirects libcurl followed)
  HttpHeaders headers;  // of the final response, names in lower case
};

enum class HeadAction { Continue, Stop };

struct TransferEnd {
  CURLcode code = CURLE_OK;
  std::string error;             // libcurl's text for `code`; empty when ok
  bool stopped_at_head = false;  // on_head asked to stop
  bool ok() const { return code == CURLE_OK; }
};

class CurlMulti;

class HttpTransfer {
 public:
  static constexpr std::size_t kPauseBody = CURL_WRITEFUNC_PAUSE;

  HttpTransfer();
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // The easy handle, for curl_easy_setopt. Our callbacks, CURLOPT_PRIVATE and
  // CURLOPT_ERRORBUFFER are ours: leave them alone.
  CURL* easy() const { return easy_; }
  // The URL every later perform asks, kept by this transfer; one given this
  // way takes precedence over a CURLOPT_URL of the caller's.
  void set_url(std::string_view url);
  // Replaces the request headers ("Name: value"; an empty value is sent empty).
  void set_request_headers(const HttpHeaders& headers);
  // Lets libcurl follow up to `max` redirects itself (0: none). Heads of the
  // followed redirects are then not reported.
  void follow_redirects(long max);

  std::function<HeadAction(const HttpHead&)> on_head;
  std::function<std::size_t(const char* data, std::size_t size)> on_body;
  // The watch of a perform() under way: the next time to be called
  // (time_point::max(): only on recheck()), or nullopt to give the exchange
  // up. Called on the executor, never inside libcurl's callbacks, so it may
  // pause or resume the transfer.
  std::function<std::optional<SteadyTime>()> on_watch;

  // The final response's head (complete once on_head was called).
  const HttpHead& head() const { return head_; }
  // Moves the head out, for the caller to keep without a copy; head() is
  // empty then.
  HttpHead take_head() { return std::move(head_); }
  bool head_complete() const { return head_complete_; }
  // Body bytes taken by on_body (or dropped without one) in the last perform.
  std::uint64_t body_bytes() const { return body_bytes_; }

  void pause();
  void resume();
  bool paused() const { return paused_; }
  // Has on_watch called again soon; from libcurl's callbacks too.
  void recheck();
  // Connections this handle opens from now on are reset (RST) when closed,
  // not shut down: a server that has not accepted one yet drops it from its
  // queue instead of serving a request nobody waits for.
  void reset_connections_on_close();

  // True while a perform() is in progress.
  bool active() const { return multi_ != nullptr; }

 private:
  friend class CurlMulti;
  friend Task<std::optional<TransferEnd>> perform_quiet(HttpTransfer& t);

  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* self);
  std::size_t on_header_line(std::string_view line);
  std::size_t on_write(const char* data, std::size_t n);
  std::size_t refuse(std::string text);
  bool reset_for_perform();
  void apply_url(RecentUrls& recent);

  CURL* easy_ = nullptr;
  curl_slist* request_headers_ = nullptr;
  std::string url_;                               // set_url's; empty: none
  std::shared_ptr<const PreparsedUrl> url_used_;  // what the handle reads
  char error_buffer_[CURL_ERROR_SIZE] = {};
  bool follows_ = false;

  HttpHead head_;
  bool in_head_ = false;
  bool head_complete_ = false;
  bool stopped_at_head_ = false;
  bool paused_ = false;
  std::uint64_t body_bytes_ = 0;
  bool used_ = false;     // the easy handle carried an exchange
  std::string refusal_;   // why our callbacks ended the exchange

  CurlMulti* multi_ = nullptr;  // set while added to a multi handle
  bool finished_ = false;
  TransferEnd end_;
  // The suspended perform(), resumed when the exchange ends or is given up.
  // No timer: scheduling one that never expires makes Asio reprogram its
  // timer descriptor whenever no earlier deadline is pending.
  Parked parked_;
  SteadyTime watch_at_ = SteadyTime::max();  // when on_watch is due (while watched)
  bool watched_ = false;
};

// Runs the transfer on the CurlMulti of the current io_context until it ends
// (or until on_head stops it). One perform per transfer at a time.
Task<TransferEnd> perform(HttpTransfer& t);
// The same; nullopt where perform() throws operation_aborted: the awaiting
// coroutine cancelled (before the call too) or the watch giving the exchange up.
Task<std::optional<TransferEnd>> perform_quiet(HttpTransfer& t);

// The multi handle of one io_context, made on first use.
class CurlMulti : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit CurlMulti(asio::execution_context& ctx);
  ~CurlMulti() override;

  static CurlMulti& of(const Executor& ex);
  CURLM* handle() const { return multi_; }

 private:
  friend class HttpTransfer;
  friend Task<std::optional<TransferEnd>> perform_quiet(HttpTransfer& t);
  struct Watch;

  void shutdown() override;
  void add(HttpTransfer& t);
  void remove(HttpTransfer& t);
  // The watch of a perform(): false when on_watch gave the exchange up at once.
  bool watch(HttpTransfer& t);
  void unwatch(HttpTransfer& t);
  void recheck(HttpTransfer& t);
  void look_at_watches();
  static int socket_cb(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int timer_cb(CURLM* multi, long timeout_ms, void* self);
  void arm(const std::shared_ptr<Watch>& w);
  void on_ready(const std::shared_ptr<Watch>& w, int direction);
  void socket_action(curl_socket_t fd, int events);
  void drain_messages();

  asio::io_context& io_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_set<HttpTransfer*> active_;
  RecentUrls recent_urls_;
  // The transfers with an on_watch, and one alarm for the earliest of
  // their times (or earlier).
  std::vector<HttpTransfer*> watched_;
  Alarm watch_alarm_;
  bool shut_down_ = false;
};

}  // namespace korvel
