/*
 * Builds one request's headers in steps: credentials are filtered by origin first, the range and
 * coding headers are settled next, and the cookie is judged last.
 */
#include "engine/request_headers.h"

#include <algorithm>

#include "core/text.h"
#include "core/url_helpers.h"
#include "engine/engine_client.h"
#include "engine/probe.h"

namespace korvel {

namespace {

bool sendable_cookie(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and fall below 0x20; the cast
    // keeps bytes from 0x80 up sendable.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool cookie_goes_to(const std::string& credentials_url, const std::string& uri,
                    const std::vector<std::string>& cookie_hosts) {
  const std::optional<std::string> host = url_host(uri);
  // An empty `cookie_hosts` matches nothing, so the cookie then goes nowhere.
  return host && same_origin(credentials_url, uri) &&
         std::any_of(cookie_hosts.begin(), cookie_hosts.end(),
                     [&](const std::string& h) { return iequals_ascii(h, *host); });
}

}  // namespace

DownloadHeaders download_headers(const HeaderMap& given, const std::string& credentials_url,
                                 const std::string& uri, const std::optional<std::string>& cookie,
                                 const std::vector<std::string>& cookie_hosts) {
  DownloadHeaders out{strip_cross_host_credentials(given, credentials_url, uri)};
  out.headers.erase("range");
  out.headers.erase("if-range");
  out.headers.set("accept-encoding", std::string(kIdentityCoding));
  // Destination comes before content: a malformed cookie not meant for this URL leaves
  // `cookie_unsendable` false.
  if (cookie && cookie_goes_to(credentials_url, uri, cookie_hosts)) {
    if (sendable_cookie(*cookie)) {
      out.headers.set("cookie", *cookie);
    } else {
      out.cookie_unsendable = true;
    }
  }
  return out;
}

}  // namespace korvel
