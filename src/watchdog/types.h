// The watchdog's value types: mode, action kind and trigger kind with their text
// forms. A leaf with no dependencies, so the event records can name them.
// The watchdog's records (options, samples, actions) live in watchdog/records.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

enum class WatchdogMode : std::uint8_t { v1 = 0, v2 = 1, off = 2 };

enum class WatchdogActionType : std::uint8_t {
  none = 0,
  tier2_pause_unpause = 1,
  resilience_recycle = 2,
  adjust_connections = 3,
  switch_ip_family = 4,
  tier3_restart = 5,
  single_stream_fallback = 6,
};

enum class WatchdogTrigger : std::uint8_t { wake = 0, net_change = 1, stall = 2 };

inline constexpr std::array<std::string_view, 3> kWatchdogModeNames = {"v1", "v2", "off"};
inline constexpr std::array<std::string_view, 7> kWatchdogActionNames = {
    "none", "tier2_pause_unpause", "resilience_recycle", "adjust_connections",
    "switch_ip_family", "tier3_restart", "single_stream_fallback"};
inline constexpr std::array<std::string_view, 3> kWatchdogTriggerNames = {"wake", "net_change",
                                                                          "stall"};

constexpr std::string_view to_text(WatchdogMode m) {
  return kWatchdogModeNames[static_cast<std::size_t>(m)];
}
constexpr std::string_view to_text(WatchdogActionType t) {
  return kWatchdogActionNames[static_cast<std::size_t>(t)];
}
constexpr std::string_view to_text(WatchdogTrigger t) {
  return kWatchdogTriggerNames[static_cast<std::size_t>(t)];
}

}  // namespace korvel
