/*
 * Builds the client from proxy and address settings, and runs one GET over as many requests as its
 * redirects need. For each hop engine_get_quiet has the client configure the transfer, sets URL,
 * headers and callbacks, and waits for the end. A redirect is caught in the head callback, which
 * records its target and stops the exchange; the loop then resolves the target and chooses the
 * headers for it. The transfer object is reused between hops, so whatever one hop changes must be
 * set again by the next.
 */
#include "engine/engine_client.h"

#include <array>

#include "core/text.h"
#include "core/url.h"

namespace korvel {

namespace {

// An absent family reads as "auto", which like any unknown text leaves the choice open.
long ip_resolve_for(const std::optional<std::string>& family) {
  const std::string f = ascii_lower(family.value_or("auto"));
  if (f == "ipv4" || f == "v4") return CURL_IPRESOLVE_V4;
  if (f == "ipv6" || f == "v6") return CURL_IPRESOLVE_V6;
  return CURL_IPRESOLVE_WHATEVER;
}

constexpr std::array<std::string_view, 3> kCredentialHeaders = {"authorization", "cookie",
                                                                "proxy-authorization"};

// Other 3xx answers, such as 304, are final responses and go to the caller.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}


}  // namespace

void EngineClient::configure(HttpTransfer& t, std::string_view url) const {
  CURL* e = t.easy();
  // TLS peers and their names are verified: libcurl's defaults, never changed.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, ip_resolve_);
  curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, kNameCacheSeconds);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout_).count();
  // Less than a millisecond truncates to 0, which libcurl takes as its own long default; 500
  // microseconds therefore become 1 ms.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  const ProxyChoice proxy = proxy_for_url(proxy_, url);
  // libcurl copies both strings, so the local choice may end with this function.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  t.follow_redirects(0);  // engine_get follows them itself
}

Result<EngineClientPtr> build_engine_client(const std::optional<std::string>& proxy,
                                            const std::optional<std::string>& ip_family,
                                            std::chrono::nanoseconds connect_timeout,
                                            const std::optional<std::string>& /*doh_endpoint*/,
                                            const EnvLookup& env) {
  // A DNS-over-HTTPS endpoint only raised a warning diagnostic, and diagnostics
  // are discarded: names are always resolved by the operating system.
  Result<ProxyRoute> route = build_proxy_route(proxy, env);
  if (!route) return Outcome::failure(route.error().message());
  return EngineClientPtr(std::make_shared<const EngineClient>(std::move(route).value(),
                                                              ip_resolve_for(ip_family), connect_timeout));
}

Result<EngineClientPtr> EngineClientCache::client(const std::optional<std::string>& proxy,
                                                  const std::optional<std::string>& ip_family,
                                                  std::chrono::nanoseconds connect_timeout,
                                                  const std::optional<std::string>& doh_endpoint) {
  Settings asked{proxy, ip_family, connect_timeout, doh_endpoint};
  // The null check matters on first use: the empty settings_ could equal the ones asked for while
  // no client exists yet.
  if (client_ && asked == settings_) return client_;
  auto built = build_engine_client(proxy, ip_family, connect_timeout, doh_endpoint);
  // A failed build returns before the cache is touched, so the earlier client still serves its own
  // settings.
  if (!built) return built;
  settings_ = std::move(asked);
  client_ = *built;
  return built;
}

bool same_origin(std::string_view request_url, std::string_view target_url) {
  auto a = url_origin(request_url);
  auto b = url_origin(target_url);
  // Both origins must exist; otherwise two URLs without one would compare equal and count as the
  // same.
  return a && b && *a == *b;
}

HeaderMap strip_cross_host_credentials(const HeaderMap& headers, std::string_view request_url,
                                       std::string_view target_url) {
  // Nothing to strip: no need to compare the origins (called for every request).
  bool any = false;
  for (auto name : kCredentialHeaders) any = any || headers.contains(name);
  if (!any) return headers;
  if (same_origin(request_url, target_url)) return headers;
  // Works on a copy, because the caller needs the full set again for later hops.
  HeaderMap copy = headers;
  for (auto name : kCredentialHeaders) copy.erase(name);
  return copy;
}

Task<std::optional<Result<EngineResponse>>> engine_get_quiet(const EngineClient& client, HttpTransfer& t,
                                                              EngineGet get) {
  std::string url = std::move(get.url);
  // The first hop sends get.headers as they are; a redirect's hop its own copy.
  HeaderMap hop_headers;
  const HeaderMap* headers = &get.headers;
  struct Redirect {
    bool seen = false;
    std::string location;
  } redirect;
  for (long hop = 0;; ++hop) {
    client.configure(t, url);
    // Must come after configure, which puts the cache time back to kNameCacheSeconds on every hop.
    if (get.fresh_name) curl_easy_setopt(t.easy(), CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    t.set_url(url);
    t.set_request_headers(headers->entries());
    // Cleared for each hop; a value left from the previous one would make the final response look
    // like another redirect.
    redirect.seen = false;
    // Two references: small enough for std::function to hold without an allocation.
    t.on_head = [&redirect, &get](const HttpHead& head) {
      // A redirect status with a missing or empty Location is not followed: it reaches the
      // caller's on_head as the final head.
      const std::string* loc = find_header(head.headers, "location");
      if (is_followed_redirect(head.status) && loc != nullptr && !loc->empty()) {
        redirect.seen = true;
        redirect.location = *loc;
        return HeadAction::Stop;
      }
      return get.on_head ? get.on_head(head) : HeadAction::Continue;
    };
    // Copied, not moved, since a later hop needs it again.
    t.on_body = get.on_body;
    std::optional<TransferEnd> end = co_await perform_quiet(t);
    // The head callback refers to locals of this coroutine while the transfer outlives it, so both
    // callbacks are dropped before any return below.
    t.on_head = nullptr;
    t.on_body = nullptr;
    if (!end) co_return std::nullopt;
    if (!end->ok()) co_return Outcome::failure(end->error);
    if (!redirect.seen) {
      co_return EngineResponse{t.take_head(), end->stopped_at_head, t.body_bytes()};
    }
    // hop counts from 0, so ten redirects lead to an eleventh request with hop at 10, and a
    // redirect in its answer fails here.
    if (hop >= kMaxRedirects) {
      co_return Outcome::failure("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }
    // A relative Location is resolved against the URL of the hop that sent it, not against the
    // first one.
    auto next = resolve_url_reference(url, redirect.location, /*encode_reference=*/false);
    if (!next) co_return Outcome::failure("invalid redirect location: " + redirect.location);
    url = *next;
    // Starts from get.headers rather than the last hop's copy, so a chain that leaves the
    // request's origin and returns to it carries the credentials again on the hop back.
    hop_headers = strip_cross_host_credentials(get.headers, get.request_url, url);
    headers = &hop_headers;
  }
}

Task<Result<EngineResponse>> engine_get(const EngineClient& client, HttpTransfer& t, EngineGet get) {
  std::optional<Result<EngineResponse>> got = co_await engine_get_quiet(client, t, std::move(get));
  if (!got) throw asio::system_error(asio::error::operation_aborted);
  co_return std::move(*got);
}

}  // namespace korvel
