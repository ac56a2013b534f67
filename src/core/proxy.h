// Proxy texts and the proxy environment of every HTTP client: the network
// layer's shared clients and the transfer engine's own client follow one rule.
//
// A proxy text becomes one proxy URL for libcurl: "host:port" without a scheme
// means an HTTP proxy, a SOCKS URL without a port gets 1080. Without an explicit
// proxy the usual environment variables apply (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY, each in upper or lower case; HTTP_PROXY is ignored when REQUEST_METHOD
// is set, as a CGI request could have set it). We read the environment ourselves,
// through an injectable lookup, and hand libcurl the result explicitly, so an
// unusable proxy is found when the clients are built rather than at first use.
// With an explicit proxy, that proxy serves every request and NO_PROXY is not
// consulted; without one, the environment's proxy for the URL's scheme serves the
// request unless NO_PROXY names its host (libcurl matches the list).
//
// Error conventions: an unusable proxy text is Usage "Invalid proxy {}: {}" with the
// password of the text masked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/env_lookup.h"
#include "core/outcome.h"

namespace korvel {

// Turns a proxy text into the URL libcurl is given (scheme://[user:pass@]host:port).
Result<std::string> proxy_url_from_text(std::string_view text);

// Which proxy serves which scheme, fixed when the clients are built.
struct ProxyRoute {
  std::optional<std::string> all;    // an explicit proxy: every scheme, NO_PROXY not applied
  std::optional<std::string> http;   // from the environment
  std::optional<std::string> https;  // from the environment
  std::string no_proxy;              // NO_PROXY from the environment ("" when unset)
};

// The route for an explicit proxy text, or, when absent or empty, from the
// environment.
Result<ProxyRoute> build_proxy_route(const std::optional<std::string>& explicit_proxy,
                                     const EnvLookup& env);

// What one request is given: the proxy URL ("" for a direct connection, which also
// keeps libcurl from consulting the environment itself) and the no-proxy list.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};
ProxyChoice proxy_for_scheme(const ProxyRoute& route, std::string_view scheme);
// The same for an absolute URL text, by the scheme before its "://".
ProxyChoice proxy_for_url(const ProxyRoute& route, std::string_view url);

}  // namespace korvel
