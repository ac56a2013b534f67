#include "net/retry.h"

#include <cmath>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "core/url.h"
#include "net/dns.h"
#include "platform/curl_multi.h"

namespace korvel {
namespace {

struct TransportError {
  std::string text;
};
// A body past kMaxReadBody: reading stopped there.
struct TooLarge {};
using TryResult = std::variant<HttpResponse, TransportError, TooLarge>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool is_gateway_status(long status) { return status == 502 || status == 503 || status == 504; }

long whole_millis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<std::int64_t>(ms, 1));
}

void apply_client(CURL* easy, const HttpClientConfig& c, std::string_view scheme) {
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, whole_millis(c.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, c.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  const ProxyChoice proxy = proxy_for_scheme(c.proxy, scheme);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
}


// One try: the response head (and body when asked), or the transport error.
// A gateway status that will be retried is never read past its head.
Task<TryResult> send_once(const HttpClient& client, HttpMethod method, const std::string& url,
                          std::string_view scheme, const HeaderMap& headers, std::chrono::nanoseconds timeout,
                          ResponseBody body, bool retry_gateway) {
  HttpTransfer t;
  CURL* easy = t.easy();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (method == HttpMethod::Head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  apply_client(easy, client.config(), scheme);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, whole_millis(timeout));
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  if (!client.config().connect_to.empty()) {
    connect_to.reset(curl_slist_append(nullptr, client.config().connect_to.c_str()));
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.get());
  }
  t.follow_redirects(client.config().max_redirects);
  t.set_request_headers(headers.entries());

  std::string collected;
  bool too_large = false;
  t.on_head = [&](const HttpHead& head) {
    // A HEAD answer has no body: letting it finish keeps the connection for
    // the next request instead of closing it.
    if (method == HttpMethod::Head) return HeadAction::Continue;
    if (body == ResponseBody::Unread || (retry_gateway && is_gateway_status(head.status))) {
      return HeadAction::Stop;
    }
    return HeadAction::Continue;
  };
  t.on_body = [&](const char* data, std::size_t n) -> std::size_t {
    if (n > kMaxReadBody - collected.size()) {
      too_large = true;
      return 0;  // aborts the transfer: nothing more is read
    }
    collected.append(data, n);
    return n;
  };
  const TransferEnd end = co_await perform(t);
  if (too_large) co_return TooLarge{};
  if (!end.ok() && !(end.stopped_at_head && t.head_complete())) co_return TransportError{end.error};
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(t.head().status);
  response.url = t.head().url;
  response.headers = HeaderMap(t.head().headers);
  response.body = std::move(collected);
  co_return response;
}

// The client of the pinned road: the given one pinned to the first address of
// the wanted family, or the given one itself when there is none.
Task<HttpClient> pin_client(const HttpClient& client, const HttpSettings& settings, const std::string& host) {
  if (settings.ip_family == IpFamily::Any || host.empty()) co_return client;
  // A DoH endpoint is accepted but not used: names are resolved by the system.
  // The caller's frame outlives the blocking call (its await ends only when the
  // call returns), so the host is passed by address: a by-value string capture
  // here is destroyed twice by g++ 12's coroutine code.
  auto resolved = co_await run_blocking([h = &host] { return resolve_host_blocking(*h); });
  std::vector<asio::ip::address> addrs;
  if (auto* list = std::get_if<std::vector<asio::ip::address>>(&resolved)) addrs = std::move(*list);
  addrs = filter_addrs_by_family(addrs, settings.ip_family);
  if (addrs.empty()) co_return client;
  auto config = std::make_shared<HttpClientConfig>(client.config());
  config->connect_to = connect_to_entry(host, addrs.front());
  co_return HttpClient(std::move(config));
}

// The sub-second part of a wall time since the Unix epoch, in [0, 1); 0 before it.
double sub_second(std::chrono::system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  if (since_epoch.count() < 0) return 0.0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole);
  return static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

std::chrono::nanoseconds retry_wait(std::uint32_t attempt, double clock_fraction) {
  const double seconds = 0.15 * std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(attempt, 62))) +
                         0.15 * clock_fraction;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

Task<Result<HttpResponse>> send_with_retry(HttpMethod method, std::string url, HeaderTextMap headers,
                                           const HttpClients& clients, bool follow_redirects,
                                           std::uint32_t attempts, std::chrono::nanoseconds timeout,
                                           ResponseBody body) {
  std::string target = url;  // a URL without a host is sent as given and fails in transport
  std::string host;
  std::string scheme;
  UrlParse parsed = parse_absolute_url(url);
  if (auto* failure = std::get_if<UrlParseFailure>(&parsed)) {
    if (failure->kind != UrlParseError::NoHost) {
      co_return Outcome::usage(fmt::format("Invalid URL {}: {}", mask_url_credentials(url), failure->message));
    }
  } else {
    const auto& u = std::get<ParsedUrl>(parsed);
    target = u.text;
    host = u.host;
    scheme = u.scheme;
  }
  const std::uint32_t tries = attempts == 0 ? 1 : attempts;
  const HttpClient& shared = follow_redirects ? clients.follow : clients.no_follow;
  const HttpClient client = co_await pin_client(shared, clients.settings, host);
  const HeaderMap request_headers = request_header_map(headers);

  std::string last_error;
  for (std::uint32_t attempt = 0; attempt < tries; ++attempt) {
    const bool last = attempt + 1 >= tries;
    TryResult r = co_await send_once(client, method, target, scheme, request_headers, timeout, body, !last);
    if (std::holds_alternative<TooLarge>(r)) {
      co_return Outcome::failure(fmt::format("Request failed for {}: the answer is larger than {} MiB",
                                             mask_url_credentials(url), kMaxReadBody / (1024 * 1024)));
    }
    if (auto* error = std::get_if<TransportError>(&r)) {
      last_error = std::move(error->text);
      if (last) break;
    } else if (!last && is_gateway_status(std::get<HttpResponse>(r).status)) {
      // A gateway answer: dropped unread and tried again.
    } else {
      co_return std::move(std::get<HttpResponse>(r));
    }
    co_await clients.timing.sleep(retry_wait(attempt, sub_second(clients.timing.clock->now())));
  }
  co_return Outcome::failure(fmt::format("Request failed for {}: {}", mask_url_credentials(url), last_error));
}

}  // namespace korvel
