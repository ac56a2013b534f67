#include "store/local_time.h"

namespace korvel {

std::string local_time_text(const Clock& clock) {
  const std::optional<std::tm> local = local_now(clock);
  if (!local) return "1970-01-01 00:00:00";
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &*local);
  return std::string(buf, n);
}

}  // namespace korvel
