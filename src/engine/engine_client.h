// The engine's own HTTP client: the network settings shared by every request of
// one download (proxy, address family, connect time-out), the rule that keeps
// credential headers at the origin of the request URL, and one GET that follows
// redirects itself so that the rule is applied again on every hop.
//
// Requests are HTTP/1.1, one per connection at a time, with no User-Agent and no
// Accept-Encoding of our own, TLS verified against the system's certificate
// store, no total or read time-out. The proxy follows the rule of every client
// (core/proxy.h): an explicit proxy serves every request, otherwise the
// environment's proxy for the URL's scheme unless NO_PROXY names the host; it is
// set on every request, so libcurl never reads the environment itself.
//
// Error conventions: build_engine_client fails with a Failure: a proxy that
// cannot be one gives "Invalid proxy {}: {}" (password masked). engine_get
// reports transport failures (and a chain of more than 10 redirects) as a
// Failure with libcurl's text. A cancelled engine_get (or one the transfer's
// watch gave up) throws asio::error::operation_aborted like every awaitable;
// engine_get_quiet reports either as nullopt instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env_lookup.h"
#include "core/outcome.h"
#include "core/proxy.h"
#include "engine/header_map.h"
#include "platform/curl_multi.h"

namespace korvel {

inline constexpr long kMaxRedirects = 10;
// How long a resolved name is used for new connections: a third of the stall
// limit, so that a server whose name moved to another address is reached
// well before a transfer that lost its connections stalls.
inline constexpr long kNameCacheSeconds = 10;

class EngineClient {
 public:
  EngineClient(ProxyRoute proxy, long ip_resolve, std::chrono::nanoseconds connect_timeout)
      : proxy_(std::move(proxy)), ip_resolve_(ip_resolve), connect_timeout_(connect_timeout) {}

  // Which proxy serves which scheme (proxy URLs with their ports made explicit).
  const ProxyRoute& proxy_route() const { return proxy_; }
  // CURL_IPRESOLVE_WHATEVER, _V4 or _V6.
  long ip_resolve() const { return ip_resolve_; }
  std::chrono::nanoseconds connect_timeout() const { return connect_timeout_; }

  // Puts the client's settings on a transfer for a request to `url` (before its
  // URL and headers): the proxy chosen for that URL and the no-proxy list.
  void configure(HttpTransfer& t, std::string_view url) const;

 private:
  ProxyRoute proxy_;
  long ip_resolve_;
  std::chrono::nanoseconds connect_timeout_;
};

using EngineClientPtr = std::shared_ptr<const EngineClient>;

// Builds the client. A proxy text becomes one proxy for every scheme as
// proxy_url_from_text reads it; an empty or absent proxy means the proxy route
// of `env`. The address family "ipv4"/"v4" and
// "ipv6"/"v6" (ASCII case folded) restricts connections to that family; any
// other text leaves the choice to the system. The DNS-over-HTTPS endpoint is
// accepted and ignored: names are resolved by the operating system.
Result<EngineClientPtr> build_engine_client(const std::optional<std::string>& proxy,
                                            const std::optional<std::string>& ip_family,
                                            std::chrono::nanoseconds connect_timeout,
                                            const std::optional<std::string>& doh_endpoint,
                                            const EnvLookup& env = process_env());

// The client of the settings asked for last, built again only when they
// change: the downloads of a run share their settings, and so one client and
// one reading of the proxy environment (nothing in the process changes its
// own environment). Used on one executor, as the downloads it serves.
class EngineClientCache {
 public:
  // build_engine_client's client for these settings (with the process
  // environment), or its failure.
  Result<EngineClientPtr> client(const std::optional<std::string>& proxy, const std::optional<std::string>& ip_family,
                                 std::chrono::nanoseconds connect_timeout,
                                 const std::optional<std::string>& doh_endpoint);

 private:
  struct Settings {
    std::optional<std::string> proxy;
    std::optional<std::string> ip_family;
    std::chrono::nanoseconds connect_timeout{0};
    std::optional<std::string> doh_endpoint;
    bool operator==(const Settings&) const = default;
  };
  Settings settings_;
  EngineClientPtr client_;  // null: none built yet
};

// Whether a request to `target_url` may carry the credentials meant for
// `request_url`: both have the same origin (scheme, host ignoring ASCII case,
// port). A URL without an origin counts as a different one.
bool same_origin(std::string_view request_url, std::string_view target_url);

// The headers to send toward `target_url` for a request made to `request_url`:
// unchanged when both URLs have the same origin (scheme, host ignoring ASCII
// case, port), otherwise a copy without "authorization", "cookie" and
// "proxy-authorization". A URL without an origin counts as a different one.
HeaderMap strip_cross_host_credentials(const HeaderMap& headers, std::string_view request_url,
                                       std::string_view target_url);

// One GET through the client.
struct EngineGet {
  std::string url;          // the first URL to ask
  HeaderMap headers;        // headers for `url`, credential rule already applied
  std::string request_url;  // whose origin alone may receive credentials on redirects
  // Called with the final head (after redirects); Stop ends the exchange there.
  std::function<HeadAction(const HttpHead&)> on_head;
  // Body of the final response, as HttpTransfer::on_body.
  std::function<std::size_t(const char*, std::size_t)> on_body;
  // Resolve the host's name again instead of taking the cached address.
  bool fresh_name = false;
};

struct EngineResponse {
  HttpHead head;                 // the final response's head
  bool stopped_at_head = false;  // on_head asked to stop
  std::uint64_t body_bytes = 0;
};

// Runs the GET on `t` (configured by `client`; names resolved in the last
// kNameCacheSeconds are taken from libcurl's cache unless `fresh_name`), following 301, 302, 303, 307
// and 308 answers that carry a Location, at most 10 in a row; every hop is a
// new request with the credential rule applied to its URL (the redirect's body
// is not read). Other statuses are returned as they are.
Task<Result<EngineResponse>> engine_get(const EngineClient& client, HttpTransfer& t, EngineGet get);
// The same GET; nullopt where engine_get throws operation_aborted (perform_quiet
// in platform/curl_multi.h): for a coroutine that goes on when cancelled.
Task<std::optional<Result<EngineResponse>>> engine_get_quiet(const EngineClient& client, HttpTransfer& t,
                                                             EngineGet get);

}  // namespace korvel
