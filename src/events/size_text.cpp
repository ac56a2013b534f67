#include "events/size_text.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace korvel {

std::string format_bytes(std::optional<double> bytes) {
  if (!bytes) return "Unknown size";
  double value = *bytes;
  if (!(value > 0)) return "0 B";
  constexpr std::array<std::string_view, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  for (std::string_view unit : kUnits) {
    if (value < 1024) return fmt::format("{:.1f} {}", value, unit);
    value /= 1024;
  }
  return fmt::format("{:.1f} PB", value);
}

std::string format_size_pair(std::int64_t downloaded, std::int64_t total) {
  std::string text = format_bytes(static_cast<double>(downloaded));
  if (total == 0) return text;
  return fmt::format("{} / {}", text, format_bytes(static_cast<double>(total)));
}

}  // namespace korvel
