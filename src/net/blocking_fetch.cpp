#include "net/blocking_fetch.h"

#include <curl/curl.h>

#include <memory>

#include "core/outside_json.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/tls_reuse.h"

namespace korvel {
namespace {

constexpr std::size_t kMaxBody = 1 << 20;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t len = size * n;
  if (body->size() + len > kMaxBody) return 0;  // aborts the transfer
  body->append(data, len);
  return len;
}

}  // namespace

std::optional<std::string> fetch_text_blocking(std::string_view url, std::chrono::milliseconds timeout,
                                               const EnvLookup& env) {
  auto parsed = parse_absolute_url(url);
  const auto* u = std::get_if<ParsedUrl>(&parsed);
  if (u == nullptr || !u->has_host()) return std::nullopt;
  auto route = build_proxy_route(std::nullopt, env);
  if (!route) return std::nullopt;
  const ProxyChoice proxy = proxy_for_scheme(*route, u->scheme);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::nullopt;
  std::string body;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, u->text.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout.count(), 1)));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  share_tls_state(h);
  if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::nullopt;
  return utf8_lossy(body);
}

std::optional<nlohmann::json> fetch_json_blocking(std::string_view url, std::chrono::milliseconds timeout,
                                                  const EnvLookup& env) {
  auto text = fetch_text_blocking(url, timeout, env);
  if (!text) return std::nullopt;
  return read_outside_json(*text);
}

}  // namespace korvel
