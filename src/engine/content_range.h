// The byte counts a response head states: Content-Length, and Content-Range
// ("bytes a-b/len", "bytes */len", "bytes a-b/*") read by one scanner under the
// two rules of its two callers:
//
// - parse_content_range, for the segment worker: the whole (trimmed) value must
//   be "bytes " and a range with a <= b; the length may be "*"
//   (parse_unsatisfied_range: "bytes " and "*/len").
// - content_range_total, for the network layer's URL probe: the leftmost
//   "bytes", any case, blanks, a range or "*", "/" and a number, anywhere in the
//   value; only the total counts.
//
// Under both rules a range must lie within a stated total (b < len): a total
// of 0, or one that ends before the range does, cannot exist.
//
// Error conventions: nothing here fails; a value that does not fit gives nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

// An unsigned decimal with an optional single leading "+" (no blanks, no "-",
// at most 18446744073709551615); nullopt otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// "bytes a-b/len" (len "*" for unknown).
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> length;
};
// The segment worker's rule (above).
std::optional<ContentRange> parse_content_range(std::string_view value);

// The total of an unsatisfied range ("bytes */len", as a 416 answer states
// it), under the segment worker's rule.
std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value);

// The URL probe's rule (above): the total length, nullopt when no match or when
// the total of the leftmost match does not fit 64 bits.
std::optional<std::uint64_t> content_range_total(std::string_view value);

}  // namespace korvel
