// JSON text from outside the program (site answers, the media worker's
// frames, files on disk) is parsed here and nowhere else. Arrays and objects
// may nest kMaxJsonDepth levels deep; deeper text is refused before any value
// is built, so a value read from outside never needs more than a bounded
// stack to copy, compare or print.
//
// Error conventions: parse_outside_json throws JsonTooDeep for text nested
// too deep and nlohmann::json::parse_error for text that is not one JSON
// value (as nlohmann::json::parse does); read_outside_json never throws and
// gives nothing for either.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvel {

// No answer of a real service nests half as deep.
inline constexpr int kMaxJsonDepth = 128;

class JsonTooDeep : public std::runtime_error {
 public:
  explicit JsonTooDeep(std::size_t byte) : std::runtime_error("recursion limit exceeded"), byte_(byte) {}
  // 1-based position of the "[" or "{" that opened one level too many.
  std::size_t byte() const { return byte_; }

 private:
  std::size_t byte_;
};

// The one JSON value of `text` (JSON white space may surround it).
nlohmann::json parse_outside_json(std::string_view text);

// The same, or nothing where parse_outside_json would throw.
std::optional<nlohmann::json> read_outside_json(std::string_view text);

}  // namespace korvel
