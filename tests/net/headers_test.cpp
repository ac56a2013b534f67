#include "net/headers.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace korvel {
namespace {

TEST(DigestFromEtag, Windows) {
  const std::string hex(64, 'a');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    std::string text;
    std::optional<std::string> digest;
  } cases[] = {
      {"W/\"" + hex + "\"", hex},
      {"sha256:" + upper, ascii_lower(upper)},
      {hex + "a", std::nullopt},
      {hex + "_", std::nullopt},
      {"x" + hex, std::nullopt},
      {hex + "-1", hex},
      {"/" + hex + " ", hex},
      {std::string(63, 'f'), std::nullopt},
      {"g" + std::string(64, '1') + "g " + hex, hex},  // the first clean window wins
  };
  for (const auto& c : cases) EXPECT_EQ(digest_from_etag(c.text), c.digest) << c.text;
}

TEST(EtagDigest, LinkedEtagThenEtagThenChecksumHeader) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  EXPECT_EQ(etag_digest({{"x-linked-etag", a}, {"etag", b}, {"x-checksum-sha256", c}}), a);
  EXPECT_EQ(etag_digest({{"etag", b}, {"x-checksum-sha256", c}}), b);
  EXPECT_EQ(etag_digest({{"etag", "\"short\""}, {"x-checksum-sha256", c}}), c);
  EXPECT_EQ(etag_digest({{"ETag", b}}), std::nullopt);  // text maps hold lower-case names
}

TEST(BrowserUserAgentHeaders, ExtrasReplaceOnlyExactNames) {
  auto m = browser_user_agent_headers({{"Accept-Encoding", "gzip"}, {"user-agent", "mine"}, {"X", "1"}});
  EXPECT_EQ(m.at("User-Agent"), kBrowserUserAgent);
  EXPECT_EQ(kBrowserUserAgent.size(), 66u);
  EXPECT_EQ(m.at("Accept-Encoding"), "gzip");
  EXPECT_EQ(m.at("user-agent"), "mine");
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(browser_user_agent_headers({}).at("Accept-Encoding"), "identity");
}

}  // namespace
}  // namespace korvel
