// The headers every request of a download carries to one of its URLs, the
// probe's and the workers' alike: the caller's headers, without the
// credentials when the URL is of another origin than the one they were given
// for, without any range of the caller's (each request states its own),
// "accept-encoding: identity", and the cookie text when the URL's host is one
// the cookie is for and its origin the credentials' own.
//
// Error conventions: nothing fails. A cookie that would go to the URL but
// holds a byte no header can carry (a control byte other than tab, or DEL) is
// left out and `cookie_unsendable` says so; each caller decides what that
// means for its request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/header_map.h"

namespace korvel {

struct DownloadHeaders {
  HeaderMap headers;
  bool cookie_unsendable = false;
};

DownloadHeaders download_headers(const HeaderMap& given, const std::string& credentials_url,
                                 const std::string& uri, const std::optional<std::string>& cookie,
                                 const std::vector<std::string>& cookie_hosts);

}  // namespace korvel
