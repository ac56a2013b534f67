// Secret masking: key names, the three text patterns, token variables and
// registered secrets, and the scalar forms of the writer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/env_lookup.h"
#include "events/json_text.h"
#include "events/json_writer.h"
#include "events/record_json.h"
#include "events/redaction.h"
#include "events/secret_registry.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

const std::string kGithub40 = "ghp_0123456789abcdefghijklmnopqrstuvwxyz";  // 40 bytes

TEST(Redaction, ScrubTextMatrix) {
  EnvSnapshot env;
  env.set("GITHUB_TOKEN", kGithub40);
  const Redactor r = build_redactor({"abcd"}, env);
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer abc.DEF-123", "Authorization: Bearer ***REDACTED***"},
      {"bearer   xyz", "bearer   ***REDACTED***"},
      {"BEARER\u00a0xyz", "BEARER\u00a0***REDACTED***"},  // Unicode white space
      {"url?token=abc123&x=1", "url?token=***REDACTED***&x=1"},
      {"Token: a+b/c= rest", "Token: ***REDACTED*** rest"},
      {"Set-Cookie: a=b; c=d", "Set-Cookie: ***REDACTED***"},
      {"cookie = x\nnext line", "cookie = ***REDACTED***\nnext line"},
      {"clone " + kGithub40 + " done", "clone ***REDACTED*** done"},
      {"wordabcdword", "word***REDACTED***word"},
      {"abc", "abc"},
      {"", ""},
      {"plain text stays", "plain text stays"},
      // Bytes that are not UTF-8 neither stop the patterns nor change.
      {"\xFFtoken=abc\xFE rest", "\xFFtoken=***REDACTED***\xFE rest"},
      {"\xC3 abcd", "\xC3 ***REDACTED***"},
      // Letters that Unicode case folding equates with the words' letters: the
      // Kelvin sign for "k", the long s for "s".
      {"to\u212Aen=abc", "to\u212Aen=***REDACTED***"},
      {"\u017Fet-coo\u212Aie: a=b", "\u017Fet-coo\u212Aie: ***REDACTED***"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scrub_text(r, c.in), c.out) << c.in;
  }
}

TEST(Redaction, EnvironmentTokensAboveAndBelowTheLengthLimit) {
  EnvSnapshot env;
  env.set("GITHUB_TOKEN", "abc");         // 3 bytes: never a secret
  env.set("GH_TOKEN", "wxyz");            // 4 bytes: masked
  env.set("HF_TOKEN", " padded-hf ");     // used exactly as set
  const Redactor r = env_token_secrets(env);
  EXPECT_EQ(r.env_secrets, (std::vector<std::string>{" padded-hf ", "wxyz"}));
  EXPECT_TRUE(r.registered_secrets.empty());
  EXPECT_EQ(scrub_text(r, "abc wxyz"), "abc ***REDACTED***");
  // The trimmed value is no exact match of the variable's value.
  EXPECT_EQ(scrub_text(r, "[padded-hf]"), "[padded-hf]");
}

TEST(Redaction, ProcessEnvironmentFeedsTheDefaultRedactor) {
  test::ScopedEnv token("HF_TOKEN", std::string("hf_live_value"));
  test::ScopedEnv short_token("GH_TOKEN", std::string("ab"));
  const Redactor r = current_redactor();
  EXPECT_EQ(r.env_secrets, std::vector<std::string>{"hf_live_value"});
  EXPECT_EQ(scrub_text(r, "x hf_live_value ab"), "x ***REDACTED*** ab");
}

TEST(Redaction, ListOrderDecidesWhenSecretsOverlap) {
  EnvSnapshot env;
  env.set("HF_TOKEN", "abcdef");
  // The environment value goes first, so the longer registered value no
  // longer occurs once it has been masked.
  const Redactor r = build_redactor({"abcdefgh"}, env);
  EXPECT_EQ(scrub_text(r, "abcdefgh"), "***REDACTED***gh");
}

TEST(Redaction, SensitiveKeys) {
  for (const char* key : {"access_token", "Set-Cookie", "X-Api_Key", "client_secret", "PASSWORD",
                          "apikey", "credentials", "Authorization"}) {
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  }
  for (const char* key : {"x-api-key", "author", "passes", "auth", "tok"}) {
    EXPECT_FALSE(is_sensitive_key(key)) << key;
  }
}

// Entries of every kind of value under sensitive and ordinary keys.
#define KORVEL_TEST_SENSITIVE_ENTRIES_FIELDS(F)                \
  F(std::int64_t, access_token, 5)                             \
  F(nlohmann::json, Cookie, (nlohmann::json{{"a", 1}}))        \
  F(std::optional<std::string>, client_secret, {}, null)       \
  F(std::string, passes, "x")                                  \
  F(std::optional<std::string>, author, {}, null)
KORVEL_RECORD(SensitiveEntries, KORVEL_TEST_SENSITIVE_ENTRIES_FIELDS)
#undef KORVEL_TEST_SENSITIVE_ENTRIES_FIELDS

TEST(Redaction, SensitiveEntriesAreMaskedWhateverTheValue) {
  RedactingSerializer s(Redactor{});
  write_field_value(s, SensitiveEntries{});
  EXPECT_EQ(s.buffer(),
            R"({"access_token": "***REDACTED***", "Cookie": "***REDACTED***", "client_secret": "***REDACTED***", "passes": "x", "author": null})");
}

TEST(Redaction, RegistryKeepsOrderDropsShortAndDuplicateValues) {
  register_secret("");
  register_secret("abc");
  EXPECT_TRUE(registered_secrets_snapshot().empty());
  register_secret("wxyz");
  register_secret("first-secret");
  register_secret(std::string("wxyz"));
  EXPECT_EQ(registered_secrets_snapshot(), (std::vector<std::string>{"wxyz", "first-secret"}));
}

TEST(Redaction, ConcurrentRegistrationStoresEachValueOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) register_secret("secret-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(registered_secrets_snapshot().size(), 50u);
}

TEST(JsonText, Quote) {
  EXPECT_EQ(json_quote(""), R"("")");
  EXPECT_EQ(json_quote("\xC3\xA9\xE2\x82\xAC\t\x7F"), "\"\\u00e9\\u20ac\\t\x7F\"");
  EXPECT_EQ(json_quote(std::string("\0\x0B\b\f\r\n", 6)), R"("\u0000\u000b\b\f\r\n")");
  EXPECT_EQ(json_quote("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")");
  EXPECT_EQ(json_quote("a/b\"c\\"), R"("a/b\"c\\")");
  EXPECT_EQ(json_quote("bad\xFFtail"), R"("bad\ufffdtail")");
}

TEST(JsonText, Numbers) {
  struct Case {
    double x;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {3, "3.0"},
      {-2, "-2.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "10000000000000000"},
      {2.5e20, "250000000000000000000"},
      {1e23, "100000000000000000000000"},
      {1e-7, "0.0000001"},
      {-1.5e-5, "-0.000015"},
      {123.456, "123.456"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_json_number(c.x), c.text) << c.text;
}

TEST(JsonText, EmptyContainers) {
  RedactingSerializer s(Redactor{});
  s.write_json_value(nlohmann::json::array());
  s.append_raw(" ");
  s.write_json_value(nlohmann::json::object());
  EXPECT_EQ(s.buffer(), "[] {}");
}

}  // namespace
}  // namespace korvel
