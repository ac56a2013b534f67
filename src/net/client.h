// The shared HTTP clients of the network layer: one settings record and two
// long-lived clients made from it, one following up to 10 redirects and one
// following none. They serve every short exchange (header probes, registry JSON,
// small files); large transfers use the engine's own client.
//
// A client is a reference-counted, immutable description of how requests are
// made (time-outs, User-Agent, redirect rule, proxy route); connections are pooled
// by the libcurl multi handle of the executor that sends the request, so copies
// of a client share that pool.
//
// Error conventions: build_http_clients returns Usage "Invalid proxy {}: {}" for a
// proxy text (explicit or from the environment) that cannot be a proxy and
// Failure "Failed to build HTTP client: {}" when libcurl cannot make a handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/env_lookup.h"
#include "core/outcome.h"
#include "core/env_lookup.h"
#include "core/proxy.h"
#include "engine/engine_client.h"
#include "platform/clock.h"
#include "platform/runtime.h"

namespace korvel {

enum class IpFamily : std::uint8_t { Any = 0, V4Only = 1, V6Only = 2 };

struct HttpSettings {
  std::string user_agent;
  std::optional<std::string> proxy;
  std::optional<std::string> doh_endpoint;  // accepted; names are resolved by the system
  std::chrono::nanoseconds request_timeout{0};
  std::chrono::nanoseconds connect_timeout{0};
  std::uint32_t max_attempts = 0;
  IpFamily ip_family = IpFamily::Any;
};

inline constexpr std::string_view kDefaultUserAgent = "krv-accelerator/0.1.0";

// The settings every caller uses: our User-Agent, 4.5 s per request, 4 s to
// connect, 3 attempts, any address family; only the proxy and DoH endpoint vary.
HttpSettings standard_http_settings(std::optional<std::string> proxy,
                                    std::optional<std::string> doh_endpoint);

enum class RedirectRule : std::uint8_t { Follow, None };
// The redirect limit is the engine's (kMaxRedirects, engine/engine_client.h).

struct HttpClientConfig {
  std::string user_agent;
  std::chrono::nanoseconds request_timeout{0};
  std::chrono::nanoseconds connect_timeout{0};
  long max_redirects = 0;  // 0: redirects come back as responses
  ProxyRoute proxy;
  std::string connect_to;  // "host::address:" pins a host to one address; empty: none
};

class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<const HttpClientConfig> config) : config_(std::move(config)) {}
  const HttpClientConfig& config() const { return *config_; }

 private:
  std::shared_ptr<const HttpClientConfig> config_;
};

// How send_with_retry waits between tries; tests replace it to run fast.
struct RetryTiming {
  // Its wall time's sub-second part spreads the waits of parallel clients.
  std::shared_ptr<const Clock> clock = real_clock();
  std::function<Task<void>(std::chrono::nanoseconds)> sleep;

  static RetryTiming real();
};

struct HttpClients {
  HttpSettings settings;
  HttpClient follow;
  HttpClient no_follow;
  RetryTiming timing = RetryTiming::real();
};

Result<HttpClient> build_http_client(const HttpSettings& settings, RedirectRule rule,
                                     const EnvLookup& env = process_env());
Result<HttpClients> build_http_clients(HttpSettings settings, const EnvLookup& env = process_env());

}  // namespace korvel
