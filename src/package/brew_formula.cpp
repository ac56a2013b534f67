/*
 * Splits an operand at its slashes and accepts it as one name or as user, repo and name, each
 * checked character by character. parse_brew_formula turns an empty answer from read_formula into
 * the usage error, and text() joins the parts again, which for an accepted operand gives the same
 * text back.
 */
#include "package/brew_formula.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/quoted_form.h"
#include "core/text.h"

namespace korvel {
namespace {

// Endings brew takes for a file to load: a formula's Ruby code, its JSON, a bottle.
constexpr std::string_view kFileSuffixes[] = {".rb", ".json", ".tar.gz"};

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_tap_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_formula_name_char(char c) {
  return is_lower_or_digit(c) || c == '+' || c == '_' || c == '.' || c == '@' || c == '-';
}

bool is_tap_word(std::string_view word) {
  return !word.empty() && is_ascii_alnum(word.front()) && std::all_of(word.begin(), word.end(), is_tap_char);
}

bool is_formula_name(std::string_view name) {
  // The empty test must come first, as front() and back() need a character. A leading "-" is
  // refused too, so a name can't be taken for an option.
  if (name.empty() || !is_lower_or_digit(name.front()) || name.back() == '.') return false;
  if (!std::all_of(name.begin(), name.end(), is_formula_name_char) || name.find("..") != std::string_view::npos) return false;
  return std::none_of(std::begin(kFileSuffixes), std::end(kFileSuffixes),
                      [&](std::string_view suffix) { return name.ends_with(suffix); });
}

// Empty parts are kept so that stray slashes fail: "user/repo/" gives three parts with an empty
// name, "a/b" gives two, and both are refused.
std::optional<BrewFormula> read_formula(std::string_view operand) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = operand.find('/', start);
    parts.push_back(operand.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 1 && is_formula_name(parts[0])) return BrewFormula{{}, {}, std::string(parts[0])};
  if (parts.size() == 3 && is_tap_word(parts[0]) && is_tap_word(parts[1]) && is_formula_name(parts[2])) {
    return BrewFormula{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
  }
  return std::nullopt;
}

}  // namespace

std::string BrewFormula::text() const {
  // user alone decides the form, because read_formula fills user and repo together or leaves both
  // empty.
  if (user.empty()) return name;
  return fmt::format("{}/{}/{}", user, repo, name);
}

Result<BrewFormula> parse_brew_formula(std::string_view operand) {
  if (std::optional<BrewFormula> formula = read_formula(operand)) return std::move(*formula);
  return Outcome::usage(fmt::format("invalid formula name: {}", quoted_form(operand)));
}

}  // namespace korvel
