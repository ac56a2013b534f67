// send_with_retry: the one request primitive of the network layer. One HTTP
// request through the shared clients, tried again after a transport failure or a
// gateway status (502, 503, 504) with an exponential wait plus a clock-derived
// jitter; with an IPv4-only or IPv6-only setting the host is resolved here and
// the request pinned to an address of that family.
//
// Error conventions: Usage "Invalid URL {}: {}" for a text that is not an
// absolute URL (nothing is sent); Failure "Request failed for {}: {}" when the
// last try failed in transport; Failure "Request failed for {}: the answer is
// larger than 16 MiB" as soon as a body read past that cap (not tried again;
// nothing more is read). Passwords in the URL are masked in all of them. Any
// answer of the last try, whatever its status, is a response, not an error.
// Cancelling the awaiting task cancels the try in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/outcome.h"
#include "engine/header_map.h"
#include "net/client.h"
#include "net/headers.h"
#include "platform/runtime.h"

namespace korvel {

enum class HttpMethod : std::uint8_t { Get, Head };

// Whether the response body is read into HttpResponse::body or left unread
// (the connection is then dropped once the head has arrived).
enum class ResponseBody : std::uint8_t { Unread, Read };

// The most body bytes a read answer may hold: registry documents are parsed
// whole, and a project document of PyPI with many releases runs to a few MiB.
inline constexpr std::size_t kMaxReadBody = 16 * 1024 * 1024;

struct HttpResponse {
  std::uint16_t status = 0;
  std::string url;     // the URL that answered, after redirects
  HeaderMap headers;   // lower-case names, every value, in order
  std::string body;    // only with ResponseBody::Read
};

// The wait after try `attempt` (from 0) failed: 0.15 s * 2^attempt + 0.15 s * fraction.
std::chrono::nanoseconds retry_wait(std::uint32_t attempt, double clock_fraction);

// `clients` must outlive the await. `attempts` 0 counts as 1; `timeout` limits
// each try from connecting until the head (Unread) or the whole body (Read).
Task<Result<HttpResponse>> send_with_retry(HttpMethod method, std::string url, HeaderTextMap headers,
                                           const HttpClients& clients, bool follow_redirects,
                                           std::uint32_t attempts, std::chrono::nanoseconds timeout,
                                           ResponseBody body = ResponseBody::Unread);

}  // namespace korvel
