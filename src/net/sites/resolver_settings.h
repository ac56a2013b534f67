// The per-call settings the package commands hand to the site resolvers: the
// time-out of every request of one resolution and, for the PyPI resolver, the
// Python version whose wheels it looks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace korvel {

struct ResolverSettings {
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(15);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> python_version;  // (major, minor)
};

}  // namespace korvel
