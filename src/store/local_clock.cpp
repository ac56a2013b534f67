/*
 * Formats the system's wall clock as local time text and hands all callers one shared clock
 * object, made on first use.
 */
#include "store/local_clock.h"

#include <ctime>

namespace korvel {

std::string SystemLocalClock::local_time_text() const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // A time localtime_r cannot convert gives this fixed text instead of an error.
  if (::localtime_r(&now, &local) == nullptr) return "1970-01-01 00:00:00";
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

std::shared_ptr<const LocalClock> system_local_clock() {
  static const auto clock = std::make_shared<const SystemLocalClock>();
  return clock;
}

std::string local_time_text() { return system_local_clock()->local_time_text(); }

}  // namespace korvel
