#include "core/filename.h"

#include <array>

#include "core/text.h"

namespace korvel {

namespace {

constexpr std::string_view kForbidden("\0\"*/:<>?|\\", 10);
constexpr std::size_t kMaxNameChars = 200;

constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

std::string_view strip_dots_and_blanks(std::string_view s) {
  const std::size_t first = s.find_first_not_of(". ");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(". ") - first + 1);
}

bool is_device_name(std::string_view stem) {
  const std::string upper = ascii_upper(stem);
  for (std::string_view device : kDeviceNames) {
    if (upper == device) return true;
  }
  return false;
}

}  // namespace

std::string sanitize_filename(std::string_view text) {
  std::string replaced(text);
  for (char& c : replaced) {
    if (kForbidden.find(c) != std::string_view::npos) c = '_';
  }
  const std::string name = truncate_chars(trim_unicode(replaced), kMaxNameChars);
  const std::string_view stripped = strip_dots_and_blanks(name);
  if (stripped.empty()) return "download";
  if (is_device_name(stripped.substr(0, stripped.find('.')))) return "_" + name;
  return name;
}

std::string server_chosen_filename(std::string_view text) {
  std::string_view name = trim_unicode(text);
  const std::size_t first = name.find_first_not_of(". ");
  return sanitize_filename(first == std::string_view::npos ? std::string_view() : name.substr(first));
}

std::string numbered_filename(std::string_view name, unsigned n) {
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    // A compressed tar keeps its two extensions together.
    const std::size_t before = name.rfind('.', dot - 1);
    if (before != std::string_view::npos && before > 0 && ascii_lower(name.substr(before, dot - before)) == ".tar") {
      dot = before;
    }
  }
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

}  // namespace korvel
