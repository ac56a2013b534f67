#include "core/rate.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct RateCase {
  const char* input;
  double expected;
};

TEST(ParseRate, AcceptedTexts) {
  const RateCase cases[] = {
      {"4MBps", 4194304},       {"1.5G", 1610612736},    {"10 KiB/s", 10240},
      {"8Mbps", 1048576},       {"100kbit", 12800},      {"512", 512},
      {"64 bytes/sec", 64},     {"5 B", 5},              {"5 k ps", 5120},
      {"10/s", 10},             {"OFF", 0},              {"Disabled", 0},
      {"0", 0},                 {"  none \t", 0},        {"0.0", 0},
      {"00", 0},                {"0M", 0},               {"2T", 2199023255552.0},
      {"1byte", 1},             {"16bits", 2},           {"3 Mi", 3145728},
      {"\u00a04MBps\u2003", 4194304}, {"7 B ps ", 7},    {"0.5kB", 512},
  };
  for (const auto& c : cases) {
    auto r = parse_rate(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().text();
    EXPECT_DOUBLE_EQ(*r, c.expected) << c.input;
  }
}

TEST(ParseRate, RefusedTextsQuoteTheInputAsPassed) {
  const char* cases[] = {"fast", ".5M",  "5.",      "5.M",  "-1",  "1e6",  "5 MBit", "5mb/S",
                         "5 K iB", "5Ki B", " 5 x ", "5KIB", "5 Kps/s", "+5", "5 bytes bytes"};
  for (const char* input : cases) {
    auto r = parse_rate(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error().kind(), OutcomeKind::Usage);
    EXPECT_EQ(r.error().text(), std::string("Unparseable rate specification: '") + input + "'");
  }
}

TEST(ParseRate, EmptyText) {
  for (const char* input : {"", "   ", "\t\n"}) {
    auto r = parse_rate_str(input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Outcome::usage("Empty rate string"));
  }
}

TEST(FormatRate, Thresholds) {
  EXPECT_EQ(format_rate(0), "0 B/s");
  EXPECT_EQ(format_rate(1023), "1023 B/s");
  EXPECT_EQ(format_rate(1024), "1.0 KB/s");
  EXPECT_EQ(format_rate(1536), "1.5 KB/s");
  EXPECT_EQ(format_rate(1048575), "1024.0 KB/s");
  EXPECT_EQ(format_rate(4194304), "4.0 MB/s");
  EXPECT_EQ(format_rate(12.6), "13 B/s");
}

}  // namespace
}  // namespace korvel
