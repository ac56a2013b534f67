#include "net/headers.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace korvel {
namespace {

TEST(ContentDispositionFilename, Table) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> name;
  } cases[] = {
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "naïve file.txt"},
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''fancy.txt", "fancy.txt"},
      {"attachment; filename*=UTF-8'en'report.pdf", "report.pdf"},
      {"attachment; filename*=\"UTF-8''quoted.bin\"", std::nullopt},  // no '' after the quote: not starred
      {"attachment; filename*=''\"q u.bin\"", "q u.bin"},
      {"attachment; filename=\"dir/sub/name.bin\"", "name.bin"},
      {"attachment; filename=\"dir/\"", std::nullopt},
      {"attachment; FILENAME=Data.CSV", "Data.CSV"},
      {"attachment; filename='single.txt'", "single.txt"},
      {"attachment; filename=a%2Fb.txt", "b.txt"},
      {"attachment; filename=\"a:b?.txt\"", "a_b_.txt"},
      {"attachment; filename=\"con.txt\"", "_con.txt"},
      {"attachment", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_disposition_filename(c.value), c.name) << c.value.value_or("<none>");
  }
}

TEST(PercentDecode, KeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%41%zz"), "A%zz");
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("r%C3%A9sum%c3%a9"), "résumé");
}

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

TEST(RequestHeaderMap, DropsInvalidEntriesAndFoldsNames) {
  HeaderMap m = request_header_map({{"X-Ok", "v"}, {"Bad Name", "v"}, {"X-Lf", "a\nb"}, {"X-Tab", "a\tb"},
                                    {"X-High", "caf\xC3\xA9"}, {"X-Del", "a\x7f"}});
  EXPECT_EQ(m.first("x-ok"), "v");
  EXPECT_EQ(m.first("x-tab"), "a\tb");
  EXPECT_EQ(m.first("x-high"), "caf\xC3\xA9");
  EXPECT_FALSE(m.contains("bad name"));
  EXPECT_FALSE(m.contains("x-lf"));
  EXPECT_FALSE(m.contains("x-del"));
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
  EXPECT_EQ(m.at("x-bin"), "");
  EXPECT_EQ(m.at("content-type"), "text/plain");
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

TEST(ContentRangeRegex, ReadsTheTotal) {
  auto total = [](std::string_view v) -> std::optional<std::string> {
    auto m = content_range_regex().search(v);
    if (!m) return std::nullopt;
    return std::string(*m->group(1));
  };
  EXPECT_EQ(total("bytes 0-0/5000"), "5000");
  EXPECT_EQ(total("BYTES */5000"), "5000");
  EXPECT_EQ(total("bytes 0-0/*"), std::nullopt);
  EXPECT_EQ(total("items 0-0/5"), std::nullopt);
}

}  // namespace
}  // namespace korvel
