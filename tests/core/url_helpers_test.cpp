#include "core/url_helpers.h"

#include <gtest/gtest.h>

#include <array>

namespace korvel {
namespace {

TEST(UrlHost, Table) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"//cdn.example.org/a/b", "cdn.example.org"},
      {"https://EXAMPLE.COM./x", "example.com"},
      {"https://example.com../x", "example.com"},
      {"  https://user:pw@Host.Example.com:8080/p?q#f  ", "host.example.com"},
      {"example.com/path", std::nullopt},
      {"mailto:ann@example.com", std::nullopt},
      {"file:///tmp/x", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"https://[0:0:0:0:0:0:0:1]:8080/", "[::1]"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"https://b\u00fccher.example/x", "xn--bcher-kva.example"},
      {"https:\\\\Example.com\\dir", "example.com"},
      {"https:example.com/x", "example.com"},
      {"ht\ttps://exa\nmple.com/\r", "example.com"},
      {"https:/\\/\\Example.com?a\\b", "example.com"},
      {"https:///", std::nullopt},
      {"HTTPS://Example.com", "example.com"},
      {"ftp://files.example.net/pub", "files.example.net"},
      {"https://example.com:99999/", std::nullopt},
      {"https://example.com/a b?q=c d", "example.com"},
      {"https://exa mple.com/", std::nullopt},
      {"localhost:8080/x", std::nullopt},
      {std::string("https://ok.example\0.evil.example/", 33), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
  }
}

// Hosts of recent URLs are remembered: a URL asked again, next to others or
// after being pushed out, still gets its own host, and texts that differ only
// after a NUL byte or in letter case are different texts.
TEST(UrlHost, RepeatedAndInterleavedUrlsGiveTheirOwnHosts) {
  const std::string with_nul("https://ok.example\0.evil.example/", 33);
  const std::pair<std::string, std::optional<std::string>> urls[] = {
      {"https://ok.example", "ok.example"},
      {with_nul, std::nullopt},
      {"https://A.example/x", "a.example"},
      {"https://B.example/x", "b.example"},
      {"not a url", std::nullopt},
      {"https://c.example/x", "c.example"},
  };
  const int order[] = {0, 1, 0, 1, 2, 2, 3, 4, 5, 0, 1, 5, 4, 3, 2, 1, 0};
  for (int i : order) EXPECT_EQ(url_host(urls[i].first), urls[i].second) << i;
}

TEST(HostMatchesAny, SubdomainsButNotSuffixes) {
  const std::array<std::string_view, 2> domains = {"Example.COM", "tube.tv"};
  EXPECT_TRUE(host_matches_any("example.com", domains));
  EXPECT_TRUE(host_matches_any("www.example.com", domains));
  EXPECT_TRUE(host_matches_any("a.b.tube.tv", domains));
  EXPECT_FALSE(host_matches_any("badexample.com", domains));
  EXPECT_FALSE(host_matches_any("example.com.evil.net", domains));
  EXPECT_FALSE(host_matches_any("", domains));
}

TEST(StreamingSites, RecognisesListedHostsOnly) {
  EXPECT_EQ(streaming_site_domains().size(), 14u);
  EXPECT_TRUE(is_streaming_site_url("https://www.youtube.com/watch?v=1"));
  EXPECT_TRUE(is_streaming_site_url("https://youtu.be/abc"));
  EXPECT_TRUE(is_streaming_site_url("//m.SoundCloud.com./artist"));
  EXPECT_FALSE(is_streaming_site_url("https://notyoutube.com/watch"));
  EXPECT_FALSE(is_streaming_site_url("youtube.com/watch"));
  EXPECT_FALSE(is_streaming_site_url("https://example.com/youtube.com"));
}

TEST(ImageUrls, GenerationServiceAndImageHosts) {
  EXPECT_EQ(image_host_domains().size(), 5u);
  EXPECT_TRUE(is_image_url("https://image.pollinations.ai/prompt/cat"));
  EXPECT_TRUE(is_image_url("https://pollinations.ai/prompt/cat"));
  EXPECT_TRUE(is_image_url("https://images.pollinations.ai/x"));
  EXPECT_FALSE(is_image_url("https://pollinations.ai/about"));
  EXPECT_TRUE(is_image_url("https://i.imgur.com/a.png"));
  EXPECT_FALSE(is_image_url("https://imgur.com/gallery/x"));
  EXPECT_FALSE(is_image_url("not a url /prompt/"));
}

TEST(KnownUrlExtension, Table) {
  EXPECT_EQ(download_extensions().size(), 63u);
  struct Case {
    const char* url;
    std::optional<std::string> ext;
  };
  const Case cases[] = {
      {"https://example.com/archive.TAR.GZ?x=1", ".gz"},
      {"https://example.com/file.zip#part.exe", ".zip"},
      {"https://example.com/dir/", std::nullopt},
      {"https://download.zip", ".zip"},
      {"https://example.com/model.safetensors", ".safetensors"},
      {"https://example.com/readme", std::nullopt},
      {"https://example.com/page.html", std::nullopt},
      {"https://example.com/x.Metalink", ".metalink"},
      {"https://example.com/a.b/c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(known_url_extension(c.url), c.ext) << c.url;
}

}  // namespace
}  // namespace korvel
