#include "core/regex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvel {
namespace {

TEST(Regex, CaseInsensitiveNamedAndExtended) {
  auto r = Regex::compile(R"(  (?<year>\d{4}) - (?<month>\d\d)  # a date
  )", Regex::Extended);
  ASSERT_TRUE(r.ok());
  auto m = r->search("on 2024-05 and 2025-06");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->named("year"), "2024");
  EXPECT_EQ(m->named("month"), "05");
  EXPECT_FALSE(m->named("day"));
  EXPECT_EQ(r->find_all("on 2024-05 and 2025-06").size(), 2u);

  auto ci = Regex::compile("abc", Regex::CaseInsensitive);
  ASSERT_TRUE(ci.ok());
  EXPECT_TRUE(ci->full_match("ABC"));
  EXPECT_FALSE(ci->full_match("ABCD"));
  EXPECT_FALSE(ci->full_match("xABC"));

  auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), OutcomeKind::Usage);
}

TEST(Regex, OptionalGroupThatTookNoPart) {
  auto r = Regex::compile("a(b)?(c)");
  ASSERT_TRUE(r.ok());
  auto m = r->search("xac");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->group(1));
  EXPECT_EQ(m->group(2), "c");
  EXPECT_EQ(m->group(0), "ac");
}

TEST(LazyRegex, CompilesOnceAcrossThreads) {
  static LazyRegex lazy("x+", "x regex must compile");
  std::vector<std::thread> threads;
  std::vector<const Regex*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &lazy.get(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(lazy->full_match("xxx"));
}

TEST(LazyRegexDeathTest, BrokenBuiltInPatternEndsTheProgram) {
  static LazyRegex broken("(", "broken regex must compile");
  EXPECT_DEATH(broken.get(), "broken regex must compile");
}

}  // namespace
}  // namespace korvel
