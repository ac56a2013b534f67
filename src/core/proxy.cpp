/*
 * Turns proxy settings into checked URLs, then picks one for each request. build_proxy_route
 * passes the texts it uses through proxy_url_from_text, so a bad one fails there, and
 * proxy_for_scheme and proxy_for_url only choose from the finished route. An explicit proxy fills
 * route.all alone while environment values fill the two scheme slots, and that split decides
 * whether the no-proxy list goes along.
 */
#include "core/proxy.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/url.h"

namespace korvel {
namespace {

bool is_socks(std::string_view scheme) {
  return scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
}

bool is_supported_proxy_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || is_socks(scheme);
}

// The first variable of `names` that is set to a non-empty value.
std::optional<std::string> first_set(const EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto v = env.env_var(name);
    // A blank value is passed over, so ALL_PROXY set to spaces still lets all_proxy count.
    if (v && !trim_ascii(*v).empty()) return std::string(trim_ascii(*v));
  }
  return std::nullopt;
}

// An absent text is a success that leaves the slot empty, which later means a direct connection.
Status set_from_env(std::optional<std::string>& slot, const std::optional<std::string>& text) {
  if (!text) return {};
  auto url = proxy_url_from_text(*text);
  if (!url) return std::move(url).error();
  slot = std::move(url).value();
  return {};
}

}  // namespace

Result<std::string> proxy_url_from_text(std::string_view text) {
  UrlParse first = parse_absolute_url(text);
  UrlParse parsed = first;
  if (auto* f = std::get_if<UrlParseFailure>(&first);
      f && (f->kind == UrlParseError::RelativeWithoutBase || f->kind == UrlParseError::NoHost)) {
    UrlParse second = parse_absolute_url(fmt::format("http://{}", text));
    if (std::holds_alternative<ParsedUrl>(second)) parsed = std::move(second);
  }
  if (auto* f = std::get_if<UrlParseFailure>(&parsed)) {
    return Outcome::usage(fmt::format("Invalid proxy {}: {}", mask_url_credentials(text), f->message));
  }
  const auto& url = std::get<ParsedUrl>(parsed);
  if (!is_supported_proxy_scheme(url.scheme)) {
    return Outcome::usage(fmt::format("Invalid proxy {}: unsupported proxy scheme {}",
                                      mask_url_credentials(text), url.scheme));
  }
  std::string out = url.scheme + "://";
  // A password without a user still needs the "@" part: "pw" alone is written as ":pw@".
  if (!url.user.empty() || !url.password.empty()) {
    out += url.user;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += url.host;
  // The port is always written out, because libcurl would otherwise assume 1080 even for an HTTP
  // proxy. A path or query in the text is dropped.
  out += fmt::format(":{}", url.port_or_default());
  return out;
}

Result<ProxyRoute> build_proxy_route(const std::optional<std::string>& explicit_proxy,
                                     const EnvLookup& env) {
  ProxyRoute route;
  if (explicit_proxy && !explicit_proxy->empty()) {
    auto url = proxy_url_from_text(*explicit_proxy);
    if (!url) return std::move(url).error();
    route.all = std::move(url).value();
    // Returning here leaves the environment unread, so a bad HTTP_PROXY cannot fail a run that
    // names its own proxy.
    return route;
  }
  auto all = first_set(env, {"ALL_PROXY", "all_proxy"});
  // A CGI request turns its "Proxy:" header into HTTP_PROXY; never trust it there.
  bool cgi = env.env_var("REQUEST_METHOD").has_value();
  auto http = cgi ? first_set(env, {"http_proxy"}) : first_set(env, {"HTTP_PROXY", "http_proxy"});
  auto https = first_set(env, {"HTTPS_PROXY", "https_proxy"});
  // A scheme's own variable beats ALL_PROXY. The fallback goes into the scheme slots and not into
  // route.all, so that NO_PROXY still applies to it.
  if (auto s = set_from_env(route.http, http ? http : all); !s) return std::move(s).error();
  if (auto s = set_from_env(route.https, https ? https : all); !s) return std::move(s).error();
  route.no_proxy = first_set(env, {"NO_PROXY", "no_proxy"}).value_or("");
  return route;
}

ProxyChoice proxy_for_scheme(const ProxyRoute& route, std::string_view scheme) {
  if (route.all) return {*route.all, ""};
  std::string s = ascii_lower(scheme);
  if (s == "https" && route.https) return {*route.https, route.no_proxy};
  if (s == "http" && route.http) return {*route.http, route.no_proxy};
  // Schemes other than http and https go direct unless the proxy was explicit.
  return {"", ""};
}

ProxyChoice proxy_for_url(const ProxyRoute& route, std::string_view url) {
  const std::size_t sep = url.find("://");
  // Without "://" the scheme is empty, so only an explicit proxy can match.
  return proxy_for_scheme(route, sep == std::string_view::npos ? std::string_view() : url.substr(0, sep));
}

}  // namespace korvel
