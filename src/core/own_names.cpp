#include "core/own_names.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/leftover_temps.h"

namespace korvel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits that open `s`, and then `end`: the length of both, or 0.
std::size_t digits_then(std::string_view s, char end) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  return n > 0 && n < s.size() && s[n] == end ? n + 1 : 0;
}

// Whether `s` starts, letter case ignored, with `prefix` and then digits and `end`.
bool numbered_after(std::string_view s, std::string_view prefix, char end) {
  return starts_with_ascii_ci(s, prefix) && digits_then(s.substr(prefix.size()), end) > 0;
}

constexpr std::string_view kExtractionTempPrefix = ".krv-extract-";
constexpr std::string_view kExtractionTempSuffix = ".tmp";

// Whether `name` is ".krv-extract-{digits}-{digits}.tmp", its letters in
// either case when `any_case`.
bool extraction_temp_form(std::string_view name, bool any_case) {
  const bool opens = any_case ? starts_with_ascii_ci(name, kExtractionTempPrefix)
                              : name.starts_with(kExtractionTempPrefix);
  const std::size_t n = opens ? digits_then(name.substr(kExtractionTempPrefix.size()), '-') : 0;
  if (n == 0) return false;
  const std::string_view rest = name.substr(kExtractionTempPrefix.size() + n);
  const std::size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  const std::string_view end = rest.substr(digits);
  return any_case ? iequals_ascii(end, kExtractionTempSuffix) : end == kExtractionTempSuffix;
}

// A form that opens the name: the dot at 0 is its mark.
bool opening_form(std::string_view name) {
  if (starts_with_ascii_ci(name, kRawTempPrefix)) return true;
  if (numbered_after(name, ".config_", '_')) return true;
  return extraction_temp_form(name, true);
}

// Whether a form after a file's name opens at `at`, a dot of `name`.
bool form_after_name_at(std::string_view name, std::size_t at) {
  const std::string_view rest = name.substr(at);
  if (iequals_ascii(rest, kPartFileSuffix) || iequals_ascii(rest, kResumeStateSuffix)) return true;
  if (at == 0) return false;
  if (numbered_after(rest, kTempBesideMark, '-')) return true;
  if (name.front() == '.' && numbered_after(rest, ".krv-install-", '-')) return true;
  constexpr std::string_view kHistory = "history.db";
  if (at == kHistory.size() && starts_with_ascii_ci(name, kHistory) && numbered_after(rest, ".keep-", '-')) {
    return true;
  }
  return starts_with_ascii_ci(rest, kUnplacedMark) && unplaced_inode(ascii_lower(rest)).has_value();
}

}  // namespace

std::optional<std::size_t> korvel_form_at(std::string_view name) {
  if (opening_form(name)) return 0;
  for (std::size_t at = name.find('.'); at != std::string_view::npos; at = name.find('.', at + 1)) {
    if (form_after_name_at(name, at)) return at;
  }
  return std::nullopt;
}

std::string extraction_temp_name() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}{}-{}{}", kExtractionTempPrefix, ::getpid(), counter++, kExtractionTempSuffix);
}

bool is_extraction_temp_name(std::string_view name) { return extraction_temp_form(name, false); }

bool holds_korvel_form(std::string_view name) { return korvel_form_at(name).has_value(); }

std::string disown_korvel_forms(std::string name) {
  // Each turn takes a dot away, so the turns end.
  while (const std::optional<std::size_t> at = korvel_form_at(name)) name[*at] = '_';
  return name;
}

}  // namespace korvel
