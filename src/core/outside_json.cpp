#include "core/outside_json.h"

namespace korvel {

namespace {

// Where the first array or object deeper than the limit opens (1-based), or
// nothing. Brackets count outside strings only; inside one, a backslash
// takes the byte after it along. For every text the parser accepts this is
// its own nesting; text it would refuse anyway may be refused here first.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json parse_outside_json(std::string_view text) {
  if (auto at = too_deep_at(text)) throw JsonTooDeep(*at);
  return nlohmann::json::parse(text.begin(), text.end());
}

std::optional<nlohmann::json> read_outside_json(std::string_view text) {
  try {
    return parse_outside_json(text);
  } catch (const JsonTooDeep&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace korvel
