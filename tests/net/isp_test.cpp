#include "net/isp.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/fake_clock.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Answers lookups from a table and records every request with its time-out.
struct FakeServices {
  std::map<std::string, std::string> replies;  // URL -> body (absent: the lookup fails)
  std::vector<std::pair<std::string, std::chrono::milliseconds>> asked;
  IspCache cache;
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();

  IspLookup lookup() {
    IspLookup l;
    l.endpoints = {"http://t1/json", "https://t2/json", "https://t3/cdn-cgi/trace", "https://rdap"};
    l.fetch_text = [this](std::string_view url, std::chrono::milliseconds t) -> std::optional<std::string> {
      asked.emplace_back(std::string(url), t);
      auto it = replies.find(std::string(url));
      if (it == replies.end()) return std::nullopt;
      return it->second;
    };
    l.clock = clock;
    l.cache = &cache;
    return l;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& [u, t] : asked) out.push_back(u);
    return out;
  }
};

TEST(NormalizeIspName, StripsAsNumbersAndQuotes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"AS64500 Example Networks", "Example Networks"},
      {"as64500 - Example Networks", "Example Networks"},
      {"AS64500: Example Networks", "Example Networks"},
      {"AS64500_-: \t Example", "Example"},
      {"AS64500", ""},
      {"AS", "AS"},
      {"Asterisk Telecom", "Asterisk Telecom"},
      {"AS Telecom", "AS Telecom"},
      {"  \"Quoted ISP\"  ", "Quoted ISP"},
      {"'Single' ", "Single"},
      {"AS1 \"Both\"", "Both"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_isp_name(c.in), c.out) << c.in;
}

TEST(IsUsableIspName, RefusesPlaceholders) {
  for (auto name : {"", "local", "LOCAL", "private", "Unknown", "unknown isp", "UNKNOWN ISP"}) {
    EXPECT_FALSE(is_usable_isp_name(name)) << name;
  }
  for (auto name : {"Local Telecom", "unknown-isp", "Example"}) EXPECT_TRUE(is_usable_isp_name(name)) << name;
}

TEST(ResolveIspOption, OnlyAutoDetects) {
  FakeServices fake;
  fake.replies["http://t1/json"] = R"({"status":"success","isp":"Example Networks"})";
  auto lookup = fake.lookup();
  for (auto text : {"auto", "AUTO", "  Auto\t"}) {
    EXPECT_EQ(resolve_isp_option(text, lookup), "Example Networks") << text;
  }
  EXPECT_EQ(resolve_isp_option("auto-detect", lookup), "auto-detect");
  EXPECT_EQ(resolve_isp_option("  My ISP ", lookup), "My ISP");
  EXPECT_EQ(resolve_isp_option("   ", lookup), "");
  ASSERT_EQ(fake.asked.size(), 1u);  // the later autos came from the cache
  EXPECT_EQ(fake.asked[0].second, 2000ms);
}

TEST(DetectIsp, LookupTimeIsCappedAtTwoSeconds) {
  FakeServices fake;
  detect_isp(1000ms, fake.lookup());
  detect_isp(10000ms, fake.lookup());
  ASSERT_EQ(fake.asked.size(), 6u);  // t1, t2, trace for each
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fake.asked[i].second, 1000ms);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(fake.asked[i].second, 2000ms);
}

TEST(DetectIsp, TiersFallThrough) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> replies;
    const char* expected;
    std::vector<std::string> asked;
  };
  const std::string t1 = "http://t1/json", t2 = "https://t2/json", t3 = "https://t3/cdn-cgi/trace";
  const std::string rdap = "https://rdap/ip/192.0.2.7";
  const std::string trace = "fl=1\r\nh=x\r\nip=192.0.2.7\r\nts=1\r\n";
  Case cases[] = {
      {"tier 1 isp", {{t1, R"({"status":"success","isp":"AS1 One","org":"Org"})"}}, "One", {t1}},
      {"tier 1 org when isp missing", {{t1, R"({"status":"success","org":"Org One"})"}}, "Org One", {t1}},
      {"tier 1 isp null does not fall back to org",
       {{t1, R"({"status":"success","isp":null,"org":"Org"})"}, {t2, R"({"org":"AS2 Two"})"}}, "Two", {t1, t2}},
      {"tier 1 status fail", {{t1, R"({"status":"fail","isp":"X"})"}, {t2, R"({"org":"Two"})"}}, "Two", {t1, t2}},
      {"tier 1 unusable name", {{t1, R"({"status":"success","isp":"Private"})"}, {t2, R"({"org":"Two"})"}}, "Two", {t1, t2}},
      {"tier 1 bad json", {{t1, R"({"status":"success"} x)"}, {t2, R"( {"org":"Two"} )" "\r\n"}}, "Two", {t1, t2}},
      {"rdap entity", {{t3, trace}, {rdap, R"({"entities":[{"vcardArray":["vcard",[["version",{},"text","4.0"],["fn",{},"text"," Example RIR Net "]]]}],"name":"NET-1"})"}},
       "Example RIR Net", {t1, t2, t3, rdap}},
      {"rdap remarks", {{t3, trace}, {rdap, R"({"entities":[{"handle":"x"}],"remarks":[{"description":["Remark Net","more"]}],"name":"NET-1"})"}},
       "Remark Net", {t1, t2, t3, rdap}},
      {"rdap name", {{t3, trace}, {rdap, R"({"name":"NET-EXAMPLE-1"})"}}, "NET-EXAMPLE-1", {t1, t2, t3, rdap}},
      {"rdap blank fn wins over remarks",
       {{t3, trace}, {rdap, R"({"entities":[{"vcardArray":["vcard",[["fn",{},"text","  "]]]}],"remarks":[{"description":["R"]}]})"}},
       "Unknown ISP", {t1, t2, t3, rdap}},
      {"trace without ip line", {{t3, "fl=1\nh=x\n"}}, "Unknown ISP", {t1, t2, t3}},
      {"trace with empty ip", {{t3, "ip=  \n"}}, "Unknown ISP", {t1, t2, t3}},
      {"nothing answers", {}, "Unknown ISP", {t1, t2, t3}},
  };
  for (const auto& c : cases) {
    FakeServices fake;
    fake.replies = c.replies;
    EXPECT_EQ(detect_isp(2500ms, fake.lookup()), c.expected) << c.name;
    EXPECT_EQ(fake.urls(), c.asked) << c.name;
  }
}

TEST(DetectIsp, CachesUsableNamesForThreeHundredSeconds) {
  FakeServices fake;
  fake.replies["http://t1/json"] = R"({"status":"success","isp":"First"})";
  auto lookup = fake.lookup();
  EXPECT_EQ(detect_isp(2500ms, lookup), "First");
  fake.replies["http://t1/json"] = R"({"status":"success","isp":"Second"})";
  fake.clock->advance(299s + 999ms);
  EXPECT_EQ(detect_isp(2500ms, lookup), "First");
  EXPECT_EQ(fake.asked.size(), 1u);
  fake.clock->advance(1ms);  // exactly 300 s old
  EXPECT_EQ(detect_isp(2500ms, lookup), "Second");
  EXPECT_EQ(fake.asked.size(), 2u);
}

TEST(DetectIsp, UnknownIspIsNeverCached) {
  FakeServices fake;
  auto lookup = fake.lookup();
  EXPECT_EQ(detect_isp(2500ms, lookup), "Unknown ISP");
  EXPECT_EQ(fake.asked.size(), 3u);
  fake.replies["https://t2/json"] = R"({"org":"Later"})";
  EXPECT_EQ(detect_isp(2500ms, lookup), "Later");
  EXPECT_EQ(fake.asked.size(), 5u);
}

TEST(DetectIsp, FailedDetectionKeepsAnOlderFreshEntry) {
  FakeServices fake;
  fake.cache.store("Old", fake.clock->steady_now());
  fake.clock->advance(301s);
  auto lookup = fake.lookup();
  EXPECT_EQ(detect_isp(2500ms, lookup), "Unknown ISP");
  fake.clock->advance(-2s);  // the entry is still there and fresh at this instant
  EXPECT_EQ(detect_isp(2500ms, lookup), "Old");
}

}  // namespace
}  // namespace korvel
