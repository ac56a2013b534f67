#include "core/url.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(ParseAbsoluteUrl, ReadsTheParts) {
  auto r = parse_absolute_url("  HTTPS://User:Pa%20ss@Example.COM:8443/a b?x=1#f ");
  auto* u = std::get_if<ParsedUrl>(&r);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->user, "User");
  EXPECT_EQ(u->password, "Pa%20ss");
  EXPECT_EQ(u->path_and_query, "/a%20b?x=1#f");
}

TEST(ParseAbsoluteUrl, SortsFailures) {
  struct Case {
    const char* text;
    UrlParseError kind;
  } cases[] = {
      {"example.com/file", UrlParseError::RelativeWithoutBase},
      {"", UrlParseError::RelativeWithoutBase},
      {"127.0.0.1:80", UrlParseError::RelativeWithoutBase},
      {"localhost:8080", UrlParseError::NoHost},
      {"mailto:someone@example.com", UrlParseError::NoHost},
      {"http://bad host/", UrlParseError::Invalid},
      {"http://", UrlParseError::Invalid},
      {"http://h:99999/", UrlParseError::Invalid},
  };
  for (const auto& c : cases) {
    auto r = parse_absolute_url(c.text);
    auto* f = std::get_if<UrlParseFailure>(&r);
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(f->kind, c.kind) << c.text;
    EXPECT_FALSE(f->message.empty());
  }
}

}  // namespace
}  // namespace korvel
