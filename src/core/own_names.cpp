#include "core/own_names.h"

#include "core/text.h"
#include "platform/leftover_temps.h"

namespace korvel {

namespace {

// Whether a mark of korvel's opens at `at`, a dot of `name`.
bool mark_at(std::string_view name, std::size_t at) {
  const std::string_view rest = name.substr(at);
  constexpr std::string_view kOwn = ".krv";
  if (rest.size() > kOwn.size() && iequals_ascii(rest.substr(0, kOwn.size()), kOwn)) {
    const char next = rest[kOwn.size()];
    if (next == '.' || next == '-' || next == '_') return true;
  }
  constexpr std::string_view kTemp = kTempBesideMark;
  return rest.size() > kTemp.size() && iequals_ascii(rest.substr(0, kTemp.size()), kTemp) &&
         rest[kTemp.size()] >= '0' && rest[kTemp.size()] <= '9';
}

}  // namespace

bool holds_korvel_form(std::string_view name) {
  for (std::size_t at = name.find('.'); at != std::string_view::npos; at = name.find('.', at + 1)) {
    if (mark_at(name, at)) return true;
  }
  return false;
}

std::string disown_korvel_forms(std::string name) {
  // Each dot is judged on the name as given: a "_" put in never makes or
  // unmakes a mark that opens elsewhere.
  const std::string given = name;
  for (std::size_t at = given.find('.'); at != std::string::npos; at = given.find('.', at + 1)) {
    if (mark_at(given, at)) name[at] = '_';
  }
  return name;
}

}  // namespace korvel
