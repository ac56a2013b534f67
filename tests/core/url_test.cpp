#include "core/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

TEST(ResolveUrlReference, JoinsRelativeLocationsToTheRequestUrl) {
  struct Case {
    const char* base;
    const char* reference;
    const char* joined;
  } cases[] = {
      {"http://127.0.0.1:8080/v2/blobs/sha256:ab", "/storage/x?sig=1", "http://127.0.0.1:8080/storage/x?sig=1"},
      {"https://h.example/a/b/c", "../d", "https://h.example/a/d"},
      {"https://h.example/a/b", "c", "https://h.example/a/c"},
      {"https://h.example/a?x=1", "https://other.example/z", "https://other.example/z"},
      {"https://h.example/a", "//cdn.example/q", "https://cdn.example/q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_url_reference(c.base, c.reference), std::optional<std::string>(c.joined)) << c.reference;
  }
  EXPECT_EQ(resolve_url_reference("not a url", "/x"), std::nullopt);
}

}  // namespace
}  // namespace korvel
