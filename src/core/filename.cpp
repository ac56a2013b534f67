#include "core/filename.h"

#include <algorithm>
#include <array>

#include "core/own_names.h"
#include "core/text.h"

namespace korvel {

namespace {

constexpr std::string_view kForbidden("\0\"*/:<>?|\\", 10);

constexpr std::size_t decimal_digits(unsigned n) { return n < 10 ? 1 : 1 + decimal_digits(n / 10); }
static_assert(decimal_digits(kMaxFileNumber) + 3 == kNameNumberBytes, "\" (n)\" must fit its room");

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

// Where the name's extension starts (its size when it has none): the last
// dot that does not open the name, or the dot before ".tar" of a compressed
// tar, whose two extensions stay together.
std::size_t extension_start(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  const std::size_t before = name.rfind('.', dot - 1);
  if (before != std::string_view::npos && before > 0 && ascii_lower(name.substr(before, dot - before)) == ".tar") {
    return before;
  }
  return dot;
}

// The longest start of `s` of whole characters (a byte of invalid UTF-8
// counting as one) within `bytes`.
std::string_view cut_at_character(std::string_view s, std::size_t bytes) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    utf8_next(s, next);
    if (next > bytes) break;
    pos = next;
  }
  return s.substr(0, pos);
}

}  // namespace

std::string fit_filename(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  const std::size_t ext = extension_start(name);
  const std::string_view extension = name.substr(ext);
  if (extension.size() > kMaxNameBytes / 2) return std::string(cut_at_character(name, kMaxNameBytes));
  return std::string(cut_at_character(name.substr(0, ext), kMaxNameBytes - extension.size())) +
         std::string(extension);
}

bool exceeds_name_limit(std::string_view text) { return trim_unicode(text).size() > kMaxNameBytes; }

namespace {

// sanitize_filename but its last step (disown_korvel_forms).
std::string sanitized_in_own_forms(std::string_view text) {
  std::string replaced(text);
  for (char& c : replaced) {
    if (kForbidden.find(c) != std::string_view::npos) c = '_';
  }
  const std::string name = fit_filename(trim_unicode(replaced));
  const std::string_view stripped = strip_dots_and_blanks(name);
  if (stripped.empty()) return "download";
  if (is_device_name(stripped.substr(0, stripped.find('.')))) return fit_filename("_" + name);
  return name;
}

}  // namespace

std::string sanitize_filename(std::string_view text) {
  // Last, so that no later step can make one of korvel's own forms again.
  return disown_korvel_forms(sanitized_in_own_forms(text));
}

bool sanitize_disowns(std::string_view text) { return holds_korvel_form(sanitized_in_own_forms(text)); }

std::string server_chosen_filename(std::string_view text) {
  // A trim may uncover a dot (". .bashrc", ".\u00a0.bashrc") and a dot taken
  // off may uncover a blank: both go until neither opens the name, and again
  // should the name made still start with a dot.
  std::string name(text);
  do {
    std::string_view rest = name;
    for (std::size_t before = rest.size() + 1; rest.size() != before;) {
      before = rest.size();
      rest = trim_unicode(rest);
      rest.remove_prefix(std::min(rest.find_first_not_of('.'), rest.size()));
    }
    name = sanitize_filename(rest);
  } while (name.starts_with('.'));
  return name;
}

std::string numbered_filename(std::string_view name, unsigned n) {
  const std::size_t ext = extension_start(name);
  return std::string(name.substr(0, ext)) + " (" + std::to_string(n) + ")" + std::string(name.substr(ext));
}

}  // namespace korvel
