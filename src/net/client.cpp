#include "net/client.h"

#include <curl/curl.h>

#include <fmt/format.h>

namespace korvel {

HttpSettings standard_http_settings(std::optional<std::string> proxy,
                                    std::optional<std::string> doh_endpoint) {
  HttpSettings s;
  s.user_agent = std::string(kDefaultUserAgent);
  s.proxy = std::move(proxy);
  s.doh_endpoint = std::move(doh_endpoint);
  s.request_timeout = std::chrono::milliseconds(4500);
  s.connect_timeout = std::chrono::seconds(4);
  s.max_attempts = 3;
  s.ip_family = IpFamily::Any;
  return s;
}

RetryTiming RetryTiming::real() {
  RetryTiming t;
  t.sleep = [](std::chrono::nanoseconds d) -> Task<void> {
    co_await sleep_for(std::chrono::duration_cast<SteadyDuration>(d));
  };
  return t;
}

Result<HttpClient> build_http_client(const HttpSettings& settings, RedirectRule rule, const EnvLookup& env) {
  auto config = std::make_shared<HttpClientConfig>();
  config->request_timeout = settings.request_timeout;
  config->connect_timeout = settings.connect_timeout;
  config->user_agent = settings.user_agent;
  config->max_redirects = rule == RedirectRule::Follow ? kMaxRedirects : 0;
  auto route = build_proxy_route(settings.proxy, env);
  if (!route) return std::move(route).error();
  config->proxy = std::move(route).value();
  // Making a handle is all the set-up libcurl does before the first request.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return Outcome::failure("Failed to build HTTP client: cannot create a libcurl handle");
  curl_easy_cleanup(probe);
  return HttpClient(std::move(config));
}

Result<HttpClients> build_http_clients(HttpSettings settings, const EnvLookup& env) {
  auto follow = build_http_client(settings, RedirectRule::Follow, env);
  if (!follow) return std::move(follow).error();
  auto no_follow = build_http_client(settings, RedirectRule::None, env);
  if (!no_follow) return std::move(no_follow).error();
  return HttpClients{std::move(settings), std::move(follow).value(), std::move(no_follow).value()};
}

}  // namespace korvel
