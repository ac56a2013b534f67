// The URL probe: what lies behind a URL before anything is downloaded (size,
// address after redirects, content type, file name, digest hint, status, range
// support), learned from a HEAD and, when that falls short, a GET for the first
// byte. Neither body is read: a server that ignores the range has its transfer
// abandoned as soon as the head has arrived.
//
// Error conventions: none; when nothing usable answers the result is the empty
// probe (status 0, final_url the URL text).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"
#include "net/headers.h"
#include "net/retry.h"
#include "net/url_probe.h"
#include "platform/runtime.h"

namespace korvel {

// `clients` must outlive the await; `timeout` limits each try.
Task<UrlProbe> probe_url(std::chrono::nanoseconds timeout, const HttpClients& clients, std::string url,
                         HeaderTextMap extra_headers);

// The probe made from one answer to a HEAD or to the ranged GET.
UrlProbe probe_from_head_response(const HttpResponse& response);
UrlProbe probe_from_get_response(const HttpResponse& response);

}  // namespace korvel
