#include "net/sites/pep440.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using Pre = std::pair<std::string, std::uint64_t>;

struct ParseRow {
  const char* text;
  std::uint64_t epoch;
  std::vector<std::uint64_t> release;
  std::optional<Pre> pre;
  std::optional<std::uint64_t> post;
  std::optional<std::uint64_t> dev;
};

TEST(Pep440Parse, ReadsEveryPart) {
  const ParseRow rows[] = {
      {"V1.0", 0, {1, 0}, std::nullopt, std::nullopt, std::nullopt},
      {"1.0.r2", 0, {1, 0}, std::nullopt, 2, std::nullopt},
      {"1.0alpha", 0, {1, 0}, Pre{"a", 0}, std::nullopt, std::nullopt},
      {"1!2.0rc1.post2.dev3+abc", 1, {2, 0}, Pre{"rc", 1}, 2, 3},
      {"1.0c2", 0, {1, 0}, Pre{"rc", 2}, std::nullopt, std::nullopt},
      {"1.0-1", 0, {1, 0}, std::nullopt, 1, std::nullopt},
      {" 1.2.3.dev ", 0, {1, 2, 3}, std::nullopt, std::nullopt, 0},
      {"1.0a99999999999999999999", 0, {1, 0}, Pre{"a", 0}, std::nullopt, std::nullopt},
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = parse_pep440_version(row.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->epoch, row.epoch);
    EXPECT_EQ(v->release, row.release);
    EXPECT_EQ(v->pre, row.pre);
    EXPECT_EQ(v->post, row.post);
    EXPECT_EQ(v->dev, row.dev);
  }
  EXPECT_EQ(parse_pep440_version("V1.0")->text, "V1.0");
  EXPECT_EQ(parse_pep440_version("  1.0\t")->text, "1.0");
}

TEST(Pep440Parse, RejectsWhatTheGrammarDoesNotAdmit) {
  for (const char* text : {"1.0-dev", "1.0_dev", "1.0.preview1", "1..0", "abc", "18446744073709551616.0", "", "1.0.rc1", "2.0.BETA_3"}) {
    EXPECT_FALSE(parse_pep440_version(text)) << text;
  }
}

int cmp(const char* a, const char* b) { return compare_versions(*parse_pep440_version(a), *parse_pep440_version(b)); }

TEST(Pep440Order, SampleSortsInOrder) {
  const char* order[] = {"1.0.dev1", "1.0.post1.dev1", "1.0a1", "1.0a1.dev2", "1.0a2", "1.0b1",
                         "1.0rc1",   "1.0c2",          "1.0",   "1.0.post1",  "1.1",   "1!0.5"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_EQ(cmp(order[i], order[i + 1]), -1) << order[i] << " < " << order[i + 1];
    EXPECT_EQ(cmp(order[i + 1], order[i]), 1) << order[i + 1] << " > " << order[i];
  }
}

TEST(Pep440Order, EqualVersions) {
  const std::pair<const char*, const char*> rows[] = {
      {"1.0", "1.0.0"}, {"1.0", "v1.0"}, {"1.0", "1.0+local"}, {"1.0-1", "1.0.post1"},
      {"1.0.0.0.0.0.0.0.1", "1.0.0.0.0.0.0.0.2"}, {"1.0a1.dev0", "1.0a1"},
  };
  for (auto [a, b] : rows) EXPECT_EQ(cmp(a, b), 0) << a << " == " << b;
}

TEST(Pep440Specifiers, AgainstVersion142) {
  const auto v = *parse_pep440_version("1.4.2");
  const std::pair<const char*, bool> rows[] = {
      {"", true},          {"1.4", true},        {"==1.4.2", true},    {"== 1.4.2", true},  {"==1.4.2.0", true},
      {"==1.4.*", true},   {"!=1.4.*", false},   {">=1.4.*", true},    {"~=1.4", true},     {"~=1.4.0", true},
      {"~=1.5", false},    {"~=1", false},       {">1.4", true},       {"<1.4.2", false},   {"<=1.4.2", true},
      {"===1.4.2", true},  {"=== 1.4.2", true},  {">=x", false},       {"=1.0", true},      {"=>9", true},
      {"!=1.4.2", false},  {"<2", true},         {"==1.5.*", false},   {"!=1.5.*", true},   {"===1.4.2.0", false},
      {"  >= 1.0 ", true}, {"==x.*", false},     {">1.4.2", false},
  };
  for (auto [spec, expected] : rows) EXPECT_EQ(version_matches(spec, v), expected) << '"' << spec << '"';
}

TEST(Pep440Specifiers, CompatibleReleaseBounds) {
  EXPECT_TRUE(version_matches("~=1.4", *parse_pep440_version("1.9")));
  EXPECT_FALSE(version_matches("~=1.4", *parse_pep440_version("2.0")));
  EXPECT_FALSE(version_matches("~=1.4.0", *parse_pep440_version("1.5")));
  EXPECT_FALSE(version_matches("~=1.4.5", *parse_pep440_version("1.4.2")));
  EXPECT_FALSE(version_matches("~=1.4", *parse_pep440_version("1")));
}

// What the clauses mean to pip: prefixes of the zero-padded release within
// the epoch, local labels only where named, exclusive bounds that keep out
// pre-releases below and post-releases and local builds above the version
// they name, arbitrary equality of the texts regardless of case.
TEST(Pep440Specifiers, MatchAsPipReadsThem) {
  struct Row {
    const char* spec;
    const char* version;
    bool matches;
  };
  const Row rows[] = {
      {"==1.0.*", "1.0.5", true},       {"==1.0.*", "1", true},           {"==1.0.*", "1.1", false},
      {"==1.0.*", "1!1.0.5", false},    {"==1.0.*", "1.0.5+local", true}, {"==1!1.*", "1!1.2", true},
      {"!=1.0.*", "1", false},          {"!=1.0.*", "1.1", true},         {"==1.0", "1.0+abc", true},
      {"==1.0+abc", "1.0", false},      {"==1.0+abc", "1.0+ABC", true},   {"==1.0+1", "1.0+01", true},
      {"!=1.0+abc", "1.0+abd", true},   {"~=1.0.0", "1", true},           {"~=2.2", "2.9", true},
      {"~=2.2", "3.0", false},          {"~=2.2", "2.1", false},          {"~=1!2.2", "2.5", false},
      {">1.0", "1.0.post1", false},     {">1.0.post1", "1.0.post2", true}, {">1.0", "1.0+local", false},
      {">1.0", "1.1", true},            {"<1.0", "1.0rc1", false},        {"<1.0rc2", "1.0rc1", true},
      {"<1.0", "0.9rc1", true},         {">=1.0", "1.0+local", true},     {"<=1.0", "1.0+local", true},
      {"===1.0", "1.0", true},          {"===1.0", "1.0.0", false},       {"===1.0A1", "1.0a1", true},
      {"==1.0.post1.*", "1.0.post1", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(version_matches(row.spec, *parse_pep440_version(row.version)), row.matches)
        << row.spec << " against " << row.version;
  }
}

TEST(Pep440Specifiers, ValidOnlyWherePipReadsThem) {
  const std::pair<const char*, const char*> valid[] = {
      {"==", "1.0.*"}, {"!=", "1!2.*"}, {"==", "1.0+local.7"}, {"!=", "1.0+abc"}, {"~=", "1.0"},
      {"~=", "1.4.5a4"}, {">=", "1.0rc1"}, {"<", "2"}, {">", "1.0.post1"}, {"<=", "v1.0"}, {"===", "any-text!"}};
  for (auto [op, version] : valid) EXPECT_TRUE(is_valid_specifier(op, version)) << op << version;
  const std::pair<const char*, const char*> invalid[] = {
      {">=", "1.0.*"}, {"~=", "1.0.*"}, {"~=", "1"}, {"==", "1.0.*.*"}, {"==", "1.0rc1.*"}, {"==", "1.0+local.*"},
      {"==", "1.0.post1.*"}, {"<", "1.0+local"}, {"~=", "1.0+local"}, {">", "x"}, {"==", ""}, {"===", ""},
      {"==", "*"}, {"=", "1.0"}};
  for (auto [op, version] : invalid) EXPECT_FALSE(is_valid_specifier(op, version)) << op << version;
}

TEST(Pep440Specifiers, PreReleasesWhenAClauseNamesOne) {
  using Specs = std::vector<std::string_view>;
  EXPECT_TRUE(allows_prereleases(Specs{">=1.0rc1", "<2"}));
  EXPECT_TRUE(allows_prereleases(Specs{"==1.0.dev1"}));
  EXPECT_TRUE(allows_prereleases(Specs{"~=1.0a1"}));
  EXPECT_FALSE(allows_prereleases(Specs{"!=1.0rc1"}));
  EXPECT_FALSE(allows_prereleases(Specs{">=1.0", "<2"}));
  EXPECT_FALSE(allows_prereleases(Specs{}));
}

}  // namespace
}  // namespace korvel
