// LocalClock: where the store reads the local date and time it writes into rows.
//
// Every time text the store writes is "%Y-%m-%d %H:%M:%S" in local time (24-hour
// clock, no zone), e.g. "2024-05-01 13:45:09". Tests hand the store a fixed clock.
// Never fails.
#pragma once

#include <memory>
#include <string>

namespace korvel {

class LocalClock {
 public:
  virtual ~LocalClock() = default;
  // The current local date and time as "%Y-%m-%d %H:%M:%S".
  virtual std::string local_time_text() const = 0;
};

// The system's wall clock in the local time zone.
class SystemLocalClock final : public LocalClock {
 public:
  std::string local_time_text() const override;
};

// The shared system clock instance.
std::shared_ptr<const LocalClock> system_local_clock();

// The current local time text from the system clock.
std::string local_time_text();

}  // namespace korvel
