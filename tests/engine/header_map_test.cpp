/*
 * Checks the two conversions around HeaderMap: request pairs become a map that folds letter case
 * and leaves out unusable entries, and a response map becomes plain text keyed by lower-case name.
 */
#include "engine/header_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel {
namespace {

TEST(RequestHeaderMap, DropsInvalidEntriesAndFoldsNames) {
  HeaderMap m = request_header_map({{"X-Ok", "v"}, {"Bad Name", "v"}, {"X-Lf", "a\nb"}, {"X-Tab", "a\tb"},
                                    {"X-High", "caf\xC3\xA9"}, {"X-Del", "a\x7f"}});
  EXPECT_EQ(m.first("x-ok"), "v");
  EXPECT_EQ(m.first("x-tab"), "a\tb");
  EXPECT_EQ(m.first("x-high"), "caf\xC3\xA9");
  EXPECT_FALSE(m.contains("bad name"));
  EXPECT_FALSE(m.contains("x-lf"));
  EXPECT_FALSE(m.contains("x-del"));
  // Three of the six entries remain: x-ok, x-tab and x-high.
  EXPECT_EQ(m.size(), 3u);

  HeaderMap both = request_header_map({{"User-Agent", "a"}, {"user-agent", "b"}});
  EXPECT_EQ(both.size(), 1u);
}

TEST(HeaderTextMap, LowerCaseNamesLastValueAndVisibleAsciiOnly) {
  HeaderMap response;
  response.append("Set-Cookie", "a=1");
  response.append("Set-Cookie", "b=2");
  response.append("X-Bin", "caf\xC3\xA9");
  response.append("Content-Type", "text/plain");
  auto m = header_text_map(response);
  EXPECT_EQ(m.at("set-cookie"), "b=2");
  // The name stays with an empty value, so a reader can tell an unprintable header from an absent
  // one.
  EXPECT_EQ(m.at("x-bin"), "");
  EXPECT_EQ(m.at("content-type"), "text/plain");
}

}  // namespace
}  // namespace korvel
