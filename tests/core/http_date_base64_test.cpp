// Strict HTTP dates and canonical Base64.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/http_date.h"

namespace korvel {
namespace {

TEST(HttpDate, ThreeFormsOfOneInstant) {
  const std::int64_t t = 784111777;  // 1994-11-06T08:49:37Z
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(parse_http_date("Thu, 29 Feb 2024 23:59:59 GMT"), 1709251199);
}

TEST(HttpDate, RejectsAnythingElse) {
  for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                           "sun, 06 Nov 1994 08:49:37 GMT", "Mon, 06 Nov 1994 08:49:37 GMT",
                           " Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                           "Fri, 29 Feb 2023 00:00:00 GMT", "Wed, 31 Dec 1969 23:59:59 GMT",
                           "Sun, 06 Nov 1994 08:49:37 GMT x", "1994-11-06T08:49:37Z",
                           "Sun, 06 Nov 1994 08:49:60 GMT"}) {
    EXPECT_FALSE(parse_http_date(text)) << text;
  }
}

TEST(Base64, CanonicalOnly) {
  const auto bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  EXPECT_EQ(base64_decode_strict(""), bytes(""));
  EXPECT_EQ(base64_decode_strict("Zg=="), bytes("f"));
  EXPECT_EQ(base64_decode_strict("Zm8="), bytes("fo"));
  EXPECT_EQ(base64_decode_strict("Zm9v"), bytes("foo"));
  EXPECT_EQ(base64_decode_strict("+/+/"), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "-_-_", "Zm9v\n", "Zm 9v", "Z===",
                          "Zg==Zg==", "=Zg="}) {
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  }
  const std::vector<std::uint8_t> all = {0, 1, 2, 253, 254, 255, 128};
  EXPECT_EQ(base64_decode_strict(base64_encode(all.data(), all.size())), all);
}

}  // namespace
}  // namespace korvel
