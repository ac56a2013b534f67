#include "engine/engine_client.h"

#include <array>
#include <memory>

#include "core/text.h"

namespace korvel {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Parses `text` as an absolute URL of any scheme; the handle or libcurl's code.
CURLUcode parse_any_url(std::string_view text, UrlHandle& out) {
  UrlHandle u(curl_url());
  std::string copy(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK && !url_part(u.get(), CURLUPART_HOST)) rc = CURLUE_NO_HOST;
  if (rc == CURLUE_OK) out = std::move(u);
  return rc;
}

long ip_resolve_for(const std::optional<std::string>& family) {
  const std::string f = ascii_lower(family.value_or("auto"));
  if (f == "ipv4" || f == "v4") return CURL_IPRESOLVE_V4;
  if (f == "ipv6" || f == "v6") return CURL_IPRESOLVE_V6;
  return CURL_IPRESOLVE_WHATEVER;
}

constexpr std::array<std::string_view, 3> kCredentialHeaders = {"authorization", "cookie",
                                                                "proxy-authorization"};

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` resolved against `base`; nullopt when it does not make a URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  UrlHandle u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return url_part(u.get(), CURLUPART_URL);
}

HttpHeaders to_wire(const HeaderMap& headers) {
  HttpHeaders out;
  for (const auto& [name, value] : headers.entries()) out.emplace_back(name, value);
  return out;
}

}  // namespace

void EngineClient::configure(HttpTransfer& t, std::string_view url) const {
  CURL* e = t.easy();
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, ip_resolve_);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout_).count();
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  const ProxyChoice proxy = proxy_for_url(proxy_, url);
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

std::optional<UrlOrigin> url_origin(std::string_view url) {
  UrlHandle u;
  if (parse_any_url(url, u) != CURLUE_OK) return std::nullopt;
  UrlOrigin o;
  o.scheme = ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  o.host = ascii_lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return std::nullopt;  // a scheme without a known default port
  o.port = std::stol(*port);
  return o;
}

bool same_origin(std::string_view request_url, std::string_view target_url) {
  auto a = url_origin(request_url);
  auto b = url_origin(target_url);
  return a && b && *a == *b;
}

HeaderMap strip_cross_host_credentials(const HeaderMap& headers, std::string_view request_url,
                                       std::string_view target_url) {
  // Nothing to strip: no need to compare the origins (called for every request).
  bool any = false;
  for (auto name : kCredentialHeaders) any = any || headers.contains(name);
  if (!any) return headers;
  if (same_origin(request_url, target_url)) return headers;
  HeaderMap copy = headers;
  for (auto name : kCredentialHeaders) copy.erase(name);
  return copy;
}

Task<Result<EngineResponse>> engine_get(const EngineClient& client, HttpTransfer& t, EngineGet get) {
  std::string url = get.url;
  HeaderMap headers = get.headers;
  bool redirected = false;
  std::string location;
  for (long hop = 0;; ++hop) {
    client.configure(t, url);
    curl_easy_setopt(t.easy(), CURLOPT_URL, url.c_str());
    t.set_request_headers(to_wire(headers));
    redirected = false;
    t.on_head = [&](const HttpHead& head) {
      const std::string* loc = find_header(head.headers, "location");
      if (is_followed_redirect(head.status) && loc != nullptr && !loc->empty()) {
        redirected = true;
        location = *loc;
        return HeadAction::Stop;
      }
      return get.on_head ? get.on_head(head) : HeadAction::Continue;
    };
    t.on_body = get.on_body;
    TransferEnd end = co_await perform(t);
    t.on_head = nullptr;
    t.on_body = nullptr;
    if (!end.ok()) co_return Outcome::failure(end.error);
    if (!redirected) {
      co_return EngineResponse{t.head(), end.stopped_at_head, t.body_bytes()};
    }
    if (hop >= kMaxRedirects) {
      co_return Outcome::failure("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }
    auto next = resolve_location(url, location);
    if (!next) co_return Outcome::failure("invalid redirect location: " + location);
    url = *next;
    headers = strip_cross_host_credentials(get.headers, get.request_url, url);
  }
}

}  // namespace korvel
