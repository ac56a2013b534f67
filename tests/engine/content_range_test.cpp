#include "engine/content_range.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel {
namespace {

TEST(ParseContentLength, Forms) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1048576", 1048576},
      {"+42", 42},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"-42", std::nullopt},
      {"4 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++4", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"42a", std::nullopt},
      {" 1", std::nullopt},
      {"007", 7},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_content_length(text), want) << "'" << text << "'";
}

TEST(ContentRangeTotal, UrlProbeRule) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"bytes 0-0/5000", 5000},
      {"BYTES */5000", 5000},
      {"bytes\t 10-20/30", 30},
      {"x bytes 0-0/7; more", 7},          // the leftmost match, anywhere in the value
      {"bytes 0-0/12abc", 12},             // the digits that follow the "/"
      {"bytes */*, bytes 0-1/9", 9},       // a match further on when the first does not fit
      {"bytes 0-0/*", std::nullopt},
      {"items 0-0/5", std::nullopt},
      {"bytes0-0/5", std::nullopt},        // a blank must follow the unit
      {"bytes 0-/5", std::nullopt},
      {"bytes 1-2/18446744073709551616", std::nullopt},  // leftmost match too large
      {"bytes 0-0/0", std::nullopt},                     // a range past its total
      {"bytes 0-4095/4095", std::nullopt},
      {"bytes 9-0/55", std::nullopt},
      {"bytes 0-4095/4096", 4096},
      {"", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(content_range_total(value), want) << value;
}

TEST(ParseContentRange, SegmentWorkerRule) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> first, last, length;
    bool ok;
  } cases[] = {
      {"bytes 0-9/55", 0, 9, 55, true},
      {"  bytes 100-199/1000 ", 100, 199, 1000, true},
      {"bytes 5-5/*", 5, 5, std::nullopt, true},
      {"bytes  7-8/9", 7, 8, 9, true},
      {"bytes 9-0/55", {}, {}, {}, false},   // last before first
      {"bytes */55", {}, {}, {}, false},
      {"BYTES 0-9/55", {}, {}, {}, false},   // the unit in lower case only
      {"bytes 0-9/55x", {}, {}, {}, false},
      {"bytes +0-9/55", {}, {}, {}, false},
      {"bytes 0-9/+55", {}, {}, {}, false},
      {"bytes 0-9", {}, {}, {}, false},
      {"bytes 0-18446744073709551616/*", {}, {}, {}, false},
      // A range must lie within its total.
      {"bytes 0-9/10", 0, 9, 10, true},
      {"bytes 0-0/0", {}, {}, {}, false},
      {"bytes 0-9/9", {}, {}, {}, false},
      {"bytes 5-5/5", {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    const auto r = parse_content_range(c.value);
    ASSERT_EQ(r.has_value(), c.ok) << c.value;
    if (!r) continue;
    EXPECT_EQ(r->first, c.first) << c.value;
    EXPECT_EQ(r->last, c.last) << c.value;
    EXPECT_EQ(r->length, c.length) << c.value;
  }
}

}  // namespace
}  // namespace korvel
