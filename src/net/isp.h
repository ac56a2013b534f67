// ISP detection: the name of the current network's provider, asked of two
// IP-information services and, as a last resort, of RDAP for the network's own
// public address (learned from a trace page). The answer is kept process-wide for
// 300 seconds; "Unknown ISP" is never kept.
//
// detect_isp blocks its caller (at most four lookups of at most 2 s each) and must
// not run on the asynchronous executor. The services, the fetcher, the clock and
// the cache are injectable through IspLookup so that tests run against loopback
// fakes.
//
// Error conventions: nothing fails; when no usable name comes back the answer is
// "Unknown ISP".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace korvel {

inline constexpr std::string_view kUnknownIsp = "Unknown ISP";

// Where the lookups go. Only the hosts are ours to choose; the schemes and
// paths are part of each service's interface.
struct IspEndpoints {
  std::string ip_info_url = "http://ip-api.com/json";         // "status", "isp"/"org"
  std::string ip_info_secure_url = "https://ipinfo.io/json";  // "org"
  std::string trace_url = "https://1.1.1.1/cdn-cgi/trace";    // "ip=" line
  std::string rdap_base = "https://rdap.org";                 // "/ip/{address}" appended
};

// The process-wide cache slot: the last usable name and when it was found.
class IspCache {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kLifetime{300};

  // The stored name when it is younger than the lifetime at `now`.
  std::optional<std::string> fresh(Time now) const;
  void store(std::string name, Time now);

  static IspCache& process();

 private:
  struct Entry {
    Time stored_at;
    std::string name;
  };
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

using FetchTextFn = std::function<std::optional<std::string>(std::string_view url, std::chrono::milliseconds)>;

// The real blocking fetch (fetch_text_blocking over the process environment).
std::optional<std::string> fetch_text_for_isp(std::string_view url, std::chrono::milliseconds timeout);

// Everything detection reaches outside itself; the defaults are the real ones.
struct IspLookup {
  IspEndpoints endpoints;
  FetchTextFn fetch_text = &fetch_text_for_isp;
  std::shared_ptr<const Clock> clock = real_clock();  // its monotonic time ages the cache
  IspCache* cache = &IspCache::process();
};

// The configured `isp` value: "auto" (any case, blanks around) runs detect_isp
// with 2.5 s; anything else is returned trimmed.
std::string resolve_isp_option(std::string_view configured);
std::string resolve_isp_option(std::string_view configured, const IspLookup& lookup);

// The cached name, or a fresh detection with each lookup capped at 2 s.
std::string detect_isp(std::chrono::milliseconds timeout);
std::string detect_isp(std::chrono::milliseconds timeout, const IspLookup& lookup);

// Trimmed, a leading "AS<digits>" with its separators removed, quotes stripped.
std::string normalize_isp_name(std::string_view text);
// False for "", "local", "unknown", "private" and "unknown isp" (any case).
bool is_usable_isp_name(std::string_view name);

// The name an RDAP IP-network record gives: first vCard "fn" of its entities,
// else the first remark's description, else "name" (trimmed, possibly empty).
std::string rdap_network_name(const nlohmann::json& record);

}  // namespace korvel
