// The per-call settings record the package commands hand to the site
// resolvers. The resolvers read only the request time-out (applied to each of
// their JSON requests) and, for the PyPI platform, the target Python version.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace korvel {

struct PythonVersion {
  std::uint32_t major = 3;
  std::uint32_t minor = 12;
  bool operator==(const PythonVersion&) const = default;
};

struct ResolverSettings {
  std::optional<std::string> proxy;         // not read by the resolvers
  std::optional<std::string> doh_endpoint;  // not read by the resolvers
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(15);
  std::map<std::string, std::string> extra_headers;
  std::optional<PythonVersion> target_python;  // absent unless the caller sets it
};

}  // namespace korvel
