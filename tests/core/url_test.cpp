#include "core/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A web URL's normal form is the text the URL library writes for it, whichever
// parts it has and however they are written.
TEST(ParseAbsoluteUrl, NormalFormIsTheLibrarysWriting) {
  const auto library_writing = [](const char* text) {
    CURLU* u = curl_url();
    char* out = nullptr;
    std::string written;
    if (curl_url_set(u, CURLUPART_URL, text, CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK) {
      written = out;
    }
    curl_free(out);
    curl_url_cleanup(u);
    return written;
  };
  for (const char* text : {"http://h.example", "https://H.Example/a/./b/../c", "http://h.example:8080/p?",
                           "http://h.example:/p", "http://h.example:0080/p", "http://h.example/p?q=1#f",
                           "http://h.example/p#", "http://h.example?q", "http://127.1/x", "http://h.example/a b?c d",
                           "https://h.example/caf\xC3\xA9?x=\xC3\xA9#\xC3\xA9", "http://u:p@h.example/",
                           "http://@h.example/", "http://u@h.example/", "http://h%41.example/",
                           "http://[::1]:80/x", "http://[fe80::1%25eth0]/x", "ftp://h.example/a?b"}) {
    const UrlParse parsed = parse_absolute_url(text);
    const auto* u = std::get_if<ParsedUrl>(&parsed);
    ASSERT_NE(u, nullptr) << text;
    EXPECT_EQ(u->text, library_writing(text)) << text;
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
  // An absolute reference with a blank: the shared clients encode it, the
  // engine's client refuses it; a relative one is encoded by the join either way.
  EXPECT_EQ(resolve_url_reference("https://h.example/a", "https://o.example/b c"), "https://o.example/b%20c");
  EXPECT_EQ(resolve_url_reference("https://h.example/a", "https://o.example/b c", /*encode_reference=*/false),
            std::nullopt);
  EXPECT_EQ(resolve_url_reference("https://h.example/a", "/b c", /*encode_reference=*/false),
            "https://h.example/b%20c");
}

TEST(UrlOrigin, SchemeHostAndPortWithTheDefault) {
  const auto a = url_origin("HTTPS://H.Example/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (UrlOrigin{"https", "h.example", 443}));
  EXPECT_EQ(url_origin("http://h.example:8080/"), (UrlOrigin{"http", "h.example", 8080}));
  EXPECT_EQ(url_origin("http://h.example/"), (UrlOrigin{"http", "h.example", 80}));
  EXPECT_EQ(url_origin("file:///tmp/x"), std::nullopt);  // no host
  EXPECT_EQ(url_origin("relative/x"), std::nullopt);
}

TEST(PercentDecode, KeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%41%zz"), "A%zz");
  EXPECT_EQ(percent_decode("%41%42"), "AB");
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("r%C3%A9sum%c3%a9"), "résumé");
}

TEST(CheckAbsoluteUrl, ReasonsAsOneLine) {
  EXPECT_EQ(check_absolute_url("https://h.example/a"), std::nullopt);
  EXPECT_EQ(check_absolute_url("custom://h.example/a"), std::nullopt);
  EXPECT_EQ(check_absolute_url("/relative/path"), "relative URL without a base");
  const auto with_nul = check_absolute_url(std::string_view("https://h\0.example", 18));
  ASSERT_TRUE(with_nul);
  EXPECT_TRUE(with_nul->starts_with("invalid URL: ")) << *with_nul;
}

TEST(UrlPathPieces, PiecesOfThePathOnly) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(path_pieces("/project/requests/2.31.0/"), (Pieces{"project", "requests", "2.31.0"}));
  EXPECT_EQ(path_pieces("a//b"), (Pieces{"a", "b"}));
  EXPECT_EQ(path_pieces(""), Pieces{});
  EXPECT_EQ(url_path_pieces("https://pypi.org/project/x/?q=1#f"), (Pieces{"project", "x"}));
  EXPECT_EQ(url_path_pieces("project/x"), std::nullopt);
}

TEST(LibraryUrlPart, HostAndPathAsLibcurlReadsThem) {
  EXPECT_EQ(library_url_part("https://H.example/a%20b?x", UrlPart::Path), "/a%20b");
  EXPECT_EQ(library_url_part("https://h.example/a b", UrlPart::Host), std::nullopt);
  EXPECT_EQ(library_url_part("https://h.example/a b", UrlPart::Host, /*allow_space=*/true), "h.example");
  EXPECT_EQ(library_url_part("no url", UrlPart::Path), std::nullopt);
}

// Readings of a URL are kept a while: what one reading of a text gives must not
// depend on the readings of the same text made before it with other flags (a
// blank or a byte outside ASCII reads differently with each).
TEST(LibraryUrlPart, ReadingDoesNotDependOnEarlierReadings) {
  using Reader = std::optional<std::string> (*)(std::string_view);
  const Reader readers[] = {
      [](std::string_view t) { return library_url_part(t, UrlPart::Path); },
      [](std::string_view t) { return library_url_part(t, UrlPart::Path, /*allow_space=*/true); },
      [](std::string_view t) {
        const UrlParse parsed = parse_absolute_url(t);
        const auto* u = std::get_if<ParsedUrl>(&parsed);
        return u ? std::optional<std::string>(u->text) : std::nullopt;
      },
  };
  const auto read_others = [] {
    for (int i = 0; i < 16; ++i) library_url_part("http://other" + std::to_string(i) + ".example/", UrlPart::Host);
  };
  for (const std::string_view text : {"http://h.example/a b", "http://h.example/caf\xC3\xA9",
                                      "https://h.example/a?b c", "http://h.example/plain"}) {
    std::vector<std::optional<std::string>> alone;
    for (const Reader read : readers) {
      read_others();
      alone.push_back(read(text));
    }
    for (std::size_t first = 0; first < std::size(readers); ++first) {
      read_others();
      readers[first](text);
      for (std::size_t i = 0; i < std::size(readers); ++i) {
        EXPECT_EQ(readers[i](text), alone[i]) << text << ", reader " << i << " after reader " << first;
      }
    }
  }
}

}  // namespace
}  // namespace korvel
