// One-off blocking GET requests for the ISP lookups: a fresh libcurl handle per
// call, performed on the calling thread (never call this from the executor),
// following at most 10 redirects, with a total time limit and without a
// User-Agent. Proxies come from the environment as for the shared clients.
//
// Error conventions: every failure (unusable URL or proxy, transport error,
// time-out, a status outside 200-299, a body over 1 MiB, invalid JSON) gives
// nullopt; nothing is reported.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/proxy.h"

namespace korvel {

// The body of a 2xx answer as UTF-8 (invalid sequences replaced by U+FFFD).
std::optional<std::string> fetch_text_blocking(std::string_view url, std::chrono::milliseconds timeout,
                                               const EnvLookup& env = process_env());

// fetch_text_blocking read as exactly one JSON value (blank characters around it).
std::optional<nlohmann::json> fetch_json_blocking(std::string_view url, std::chrono::milliseconds timeout,
                                                  const EnvLookup& env = process_env());

}  // namespace korvel
