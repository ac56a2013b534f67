// The JSON form of the throttle report: the default document byte for byte
// against a file written by hand, and the number, text, map and
// nesting forms of filled-in fields.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "throttle/report_json.h"

namespace korvel {
namespace {

// Opened in binary mode so that no newline is translated before the byte comparison. If the file
// cannot be opened, nothing is copied and the result is an empty string, which the size check of
// the test then rejects.
std::string golden_default_report() {
  std::ifstream in(std::string(KORVEL_TEST_SOURCE_DIR) + "/throttle/default_report.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The member line of a top-level field: two spaces, key, value and the comma
// that follows every member but the last.
std::string top_member(std::string_view key, std::string_view value) {
  // The newline and exactly two spaces tie the match to the top level: the "isp" inside
  // isp_evidence_summary is indented further and cannot match. The closing comma and newline make
  // the value match whole, so "1.0" is not found in "1.05".
  return "\n  \"" + std::string(key) + "\": " + std::string(value) + ",\n";
}

// Any change to a default or to the layout has to be made in default_report.json too, and in the
// size and line counts here.
TEST(ThrottleReportJson, DefaultReportMatchesTheHandWrittenDocument) {
  const std::string golden = golden_default_report();
  // Stops the test before the comparison when the file is missing or altered. With CRLF line ends,
  // for example, it would have 3441 + 130 = 3571 bytes.
  ASSERT_EQ(golden.size(), 3441u);
  const std::string text = serialize_throttle_report(default_throttle_report());
  EXPECT_EQ(text, golden);
  // 130 newlines make 131 lines, since none follows the closing brace.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 130);
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": \"1.0\",\n"));
  EXPECT_TRUE(text.ends_with("\n}"));
}

// Only r.environment is filled in; the serializer has to write the same members under m0_sanity by
// itself. Text, a list of text and a list of objects are set so that nested lines are compared
// too.
TEST(ThrottleReportJson, SanityModuleRepeatsTheEnvironmentOneLevelDeeper) {
  ThrottleReport r = default_throttle_report();
  r.environment.ssid = "home";
  r.environment.warnings = {"vpn up", "on battery"};
  r.environment.competing_processes.push_back(
      CompetingProcess{.process = "sync", .interface = "en0", .state = "ESTABLISHED", .bytes_in = 7, .bytes_out = -3});
  const std::string text = serialize_throttle_report(r);

  // Returns the lines between the two markers. The exact indentation in close_line makes it match
  // the object's own brace and not a deeper one. The checks are EXPECT because ASSERT returns
  // without a value, which does not compile in a lambda that returns text.
  auto member_block = [&](std::string_view open_line, std::string_view close_line) {
    const std::size_t start = text.find(open_line);
    const std::size_t end = text.find(close_line, start);
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return text.substr(start + open_line.size(), end - start - open_line.size());
  };
  const std::string env = member_block("\n  \"environment\": {\n", "\n  },\n");
  std::string sanity = member_block("\n    \"m0_sanity\": {\n", "\n    },\n");
  // Remove the extra level of indentation of every line of m0_sanity.
  std::string dedented;
  // The newline goes before each line but the first, so the result ends without one, just as env
  // does.
  std::istringstream lines(sanity);
  for (std::string line; std::getline(lines, line);) {
    if (!dedented.empty()) dedented += '\n';
    // Makes sure that substr(2) removes only indentation and never part of a member.
    ASSERT_TRUE(line.starts_with("  ")) << line;
    dedented += line.substr(2);
  }
  EXPECT_EQ(dedented, env);
  // Equality alone would also hold if both blocks lacked the values, so these lines check that
  // they were written. bytes_out is the last member and has no comma.
  EXPECT_NE(env.find("      \"process\": \"sync\",\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\"bytes_out\": -3\n"), std::string::npos) << env;
  EXPECT_NE(env.find("    \"warnings\": [\n      \"vpn up\",\n      \"on battery\"\n    ]"), std::string::npos) << env;
}

// Finite values are written with few digits that still read back as the same double, and whole
// ones keep a ".0". Both ends of the plain notation are held: 1e-5 gives 0.00001 but 1e-6 an
// exponent, and 9999999999999998.0 is written out but 1e16 becomes 1e+16. NaN and the infinities
// become null, as JSON has no form for them.
TEST(ThrottleReportJson, FloatForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {15.0, "15.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {2.5e20, "2.5e+20"},
      {-1e16, "-1e+16"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [value, expected] : cases) {
    ThrottleReport r = default_throttle_report();
    r.plan_mbps = value;
    EXPECT_NE(serialize_throttle_report(r).find(top_member("plan_mbps", expected)), std::string::npos) << expected;
  }
}

// Covers a plain field, a map value and a list element. The key or the place in the list stays and
// only the value turns to null.
TEST(ThrottleReportJson, NonFiniteFloatsAreNullWhereverAFloatStands) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ThrottleReport r = default_throttle_report();
  r.environment.loopback_bps = nan;
  r.modules.m9_ground_truth.own_server_port_sweep["443"] = -std::numeric_limits<double>::infinity();
  r.modules.m2_single_flow.push_back(SingleFlowResult{.samples_bps = {1.0, nan}});
  const std::string text = serialize_throttle_report(r);
  // The one value appears twice, and the indentation tells the places apart: 4 spaces in
  // environment, 6 in m0_sanity.
  EXPECT_NE(text.find("\n    \"loopback_bps\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n      \"loopback_bps\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\"own_server_port_sweep\": {\n        \"443\": null\n      },"), std::string::npos) << text;
  EXPECT_NE(text.find("\"samples_bps\": [\n          1.0,\n          null\n        ]\n"), std::string::npos) << text;
}

TEST(ThrottleReportJson, TextForms) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "\"\""},
      {"a\nb\tc\"d\xc3\xa9", "\"a\\nb\\tc\\\"d\xc3\xa9\""},
      {"back\\slash/", "\"back\\\\slash/\""},
      {"\b\f\r", "\"\\b\\f\\r\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8 \xf0\x9f\x98\x80", "\"\xe2\x80\xa8 \xf0\x9f\x98\x80\""},
      // No value is masked and no key is screened.
      {"Bearer abcdefghijklmnop", "\"Bearer abcdefghijklmnop\""},
  };
  for (const auto& [value, expected] : cases) {
    ThrottleReport r = default_throttle_report();
    r.isp = value;
    EXPECT_NE(serialize_throttle_report(r).find(top_member("isp", expected)), std::string::npos) << expected;
  }
}

// The keys go in out of order. The bytes compare as unsigned: 0x41 for A, 0x61 for a, 0x62 for b,
// then 0xc3 for the accented letter, which would come first if compared as a negative signed char.
TEST(ThrottleReportJson, MapEntriesInByteOrderOfKeys) {
  ThrottleReport r = default_throttle_report();
  FloatMap& dns = r.modules.m1_baseline.resolver_dns_ms;
  dns["b"] = 3.0;
  dns["\xc3\xa9"] = 4.0;
  dns["a"] = 2.0;
  dns["A"] = 1.0;
  const std::string expected =
      "    \"m1_baseline\": {\n"
      "      \"resolver_dns_ms\": {\n"
      "        \"A\": 1.0,\n"
      "        \"a\": 2.0,\n"
      "        \"b\": 3.0,\n"
      "        \"\xc3\xa9\": 4.0\n"
      "      },\n"
      "      \"targets\": []\n"
      "    },\n";
  EXPECT_NE(serialize_throttle_report(r).find(expected), std::string::npos);
}

TEST(ThrottleReportJson, NestedListEntriesAndIntegers) {
  ThrottleReport r = default_throttle_report();
  TimeSample sample;
  sample.hour = -1;
  sample.epoch = 1700000000.5;
  sample.series_bps = {2.0};
  r.modules.m8_time_volume_upload.samples.push_back(sample);
  // The two ends of the 64-bit range show that integers do not pass through a double, which cannot
  // hold 9223372036854775807 exactly.
  r.modules.m8_time_volume_upload.volume_step_down_at_bytes = std::numeric_limits<std::int64_t>::min();
  r.budget.limit_bytes = std::numeric_limits<std::int64_t>::max();
  r.next_best_hours = {"02:00"};
  const std::string text = serialize_throttle_report(r);
  EXPECT_NE(text.find(top_member("next_best_hours", "[\n    \"02:00\"\n  ]")), std::string::npos);
  EXPECT_NE(text.find("\"limit_bytes\": 9223372036854775807,\n"), std::string::npos);
  EXPECT_NE(text.find("\"volume_step_down_at_bytes\": -9223372036854775808,\n"), std::string::npos);
  // Ends with the brace of the module, so it also shows that samples is the last member and has no
  // comma after it.
  const std::string samples =
      "      \"samples\": [\n"
      "        {\n"
      "          \"timestamp\": \"\",\n"
      "          \"epoch\": 1700000000.5,\n"
      "          \"hour\": -1,\n"
      "          \"is_weekend\": false,\n"
      "          \"interface\": \"\",\n"
      "          \"ssid\": \"\",\n"
      "          \"network_id\": \"\",\n"
      "          \"source\": \"\",\n"
      "          \"target_group\": \"\",\n"
      "          \"host\": \"\",\n"
      "          \"download_bps\": 0.0,\n"
      "          \"upload_bps\": 0.0,\n"
      "          \"rtt_ms\": 0.0,\n"
      "          \"bytes_used\": 0,\n"
      "          \"series_bps\": [\n"
      "            2.0\n"
      "          ]\n"
      "        }\n"
      "      ]\n"
      "    },\n";
  EXPECT_NE(text.find(samples), std::string::npos) << text;
  // No line may end in a space, such as one left after a comma or a key.
  EXPECT_EQ(text.find(" \n"), std::string::npos);
}

}  // namespace
}  // namespace korvel
