#include "core/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "core/url.h"

namespace korvel {
namespace {

TEST(ProxyText, BecomesOneProxyUrl) {
  struct Case {
    const char* text;
    const char* url;
  } cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"proxy.example", "http://proxy.example:80"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"https://proxy.example", "https://proxy.example:443"},
      {"socks5h://proxy.example", "socks5h://proxy.example:1080"},
      {"socks5h://proxy.example:9050", "socks5h://proxy.example:9050"},
      {"socks4://proxy.example:1081", "socks4://proxy.example:1081"},
      {"socks4a://proxy.example", "socks4a://proxy.example:1080"},
      {"SOCKS5://Proxy.Example", "socks5://proxy.example:1080"},
      {"localhost:8080", "http://localhost:8080"},  // "localhost" read as a scheme has no host
      {"user:pw@127.0.0.1:3128", "http://user:pw@127.0.0.1:3128"},
      {"[::1]:8080", "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    auto r = proxy_url_from_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.url) << c.text;
  }
}

TEST(ProxyText, UnusableTextIsUsageWithTheFirstParseError) {
  auto r = proxy_url_from_text("bad host:8080");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OutcomeKind::Usage);
  EXPECT_EQ(r.error().text(), "Invalid proxy bad host:8080: relative URL without a base");

  auto scheme = proxy_url_from_text("ftp://proxy.example:21");
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().kind(), OutcomeKind::Usage);
  EXPECT_EQ(scheme.error().text(), "Invalid proxy ftp://proxy.example:21: unsupported proxy scheme ftp");

  auto empty = proxy_url_from_text("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), OutcomeKind::Usage);
}

TEST(ProxyText, PasswordNeverAppearsInTheMessage) {
  auto r = proxy_url_from_text("http://alice:s3cret@bad host:8080");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("alice:***@bad host:8080"), std::string::npos) << r.error().text();
}

TEST(MaskUrlCredentials, MasksOnlyThePassword) {
  EXPECT_EQ(mask_url_credentials("https://u:p@h/x?a=b@c"), "https://u:***@h/x?a=b@c");
  EXPECT_EQ(mask_url_credentials("u:p@h:1"), "u:***@h:1");
  EXPECT_EQ(mask_url_credentials("https://u@h/"), "https://u@h/");
  EXPECT_EQ(mask_url_credentials("https://h/a:b@c"), "https://h/a:b@c");
  EXPECT_EQ(mask_url_credentials("https://u:p:q@x@h/"), "https://u:***@h/");
}

TEST(MaskedUrlText, MasksUrlsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://alice:pw@127.0.0.1:8080/f.zip", "http://alice:***@127.0.0.1:8080/f.zip"},
      {"  HTTPS://a:b@h/  ", "  HTTPS://a:***@h/  "},
      {"ftp://u:p@h", "ftp://u:***@h"},
      {"http://alice@h/f", "http://alice@h/f"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"ytsearch1:bob:pw@x", "ytsearch1:bob:pw@x"},   // a search, not a URL
      {"u:p@h:1", "u:p@h:1"},                         // no scheme: left alone
      {"gh:owner/repo", "gh:owner/repo"},
      {"magnet:?xt=urn:btih:abc", "magnet:?xt=urn:btih:abc"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(masked_url_text(text), shown) << text;
}

struct EnvCase {
  std::map<std::string, std::string> vars;
  const char* http;   // proxy for http URLs ("" = direct)
  const char* https;  // proxy for https URLs
  const char* no_proxy;
};

TEST(ProxyRoute, EnvironmentInEitherCase) {
  EnvCase cases[] = {
      {{}, "", "", ""},
      {{{"HTTP_PROXY", "up:1"}}, "http://up:1", "", ""},
      {{{"http_proxy", "low:1"}}, "http://low:1", "", ""},
      {{{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:1"}}, "http://up:1", "", ""},
      {{{"HTTPS_PROXY", "s:2"}}, "", "http://s:2", ""},
      {{{"https_proxy", "s:2"}}, "", "http://s:2", ""},
      {{{"ALL_PROXY", "socks5h://a"}}, "socks5h://a:1080", "socks5h://a:1080", ""},
      {{{"all_proxy", "a:3"}, {"HTTP_PROXY", "h:4"}}, "http://h:4", "http://a:3", ""},
      // A CGI request may have set HTTP_PROXY from a request header.
      {{{"HTTP_PROXY", "evil:1"}, {"REQUEST_METHOD", "GET"}}, "", "", ""},
      {{{"HTTP_PROXY", "evil:1"}, {"http_proxy", "ok:1"}, {"REQUEST_METHOD", "GET"}}, "http://ok:1", "", ""},
      {{{"HTTPS_PROXY", "s:2"}, {"REQUEST_METHOD", "GET"}}, "", "http://s:2", ""},
      {{{"HTTP_PROXY", "h:1"}, {"NO_PROXY", "127.0.0.1,localhost"}}, "http://h:1", "", "127.0.0.1,localhost"},
      {{{"HTTP_PROXY", "h:1"}, {"no_proxy", ".example"}}, "http://h:1", "", ".example"},
      {{{"HTTP_PROXY", "  "}}, "", "", ""},
  };
  for (const auto& c : cases) {
    EnvSnapshot env(c.vars);
    auto route = build_proxy_route(std::nullopt, env);
    ASSERT_TRUE(route.ok()) << route.error().text();
    auto http = proxy_for_scheme(*route, "http");
    auto https = proxy_for_scheme(*route, "https");
    EXPECT_EQ(http.proxy, c.http);
    EXPECT_EQ(https.proxy, c.https);
    if (!http.proxy.empty()) {
      EXPECT_EQ(http.no_proxy, c.no_proxy);
    }
  }
}

TEST(ProxyRoute, ExplicitProxyServesEverySchemeAndIgnoresTheEnvironment) {
  EnvSnapshot env(std::map<std::string, std::string>{{"HTTP_PROXY", "env:1"}, {"NO_PROXY", "127.0.0.1"}});
  auto route = build_proxy_route(std::string("127.0.0.1:8080"), env);
  ASSERT_TRUE(route.ok());
  for (auto scheme : {"http", "https", "ftp"}) {
    auto choice = proxy_for_scheme(*route, scheme);
    EXPECT_EQ(choice.proxy, "http://127.0.0.1:8080");
    EXPECT_EQ(choice.no_proxy, "");
  }
}

TEST(ProxyRoute, EmptyExplicitProxyMeansTheEnvironment) {
  EnvSnapshot env(std::map<std::string, std::string>{{"HTTP_PROXY", "env:1"}});
  auto route = build_proxy_route(std::string(), env);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(proxy_for_scheme(*route, "http").proxy, "http://env:1");
  EXPECT_EQ(proxy_for_scheme(*route, "https").proxy, "");
}

TEST(ProxyRoute, ChoiceByTheSchemeOfAUrl) {
  EnvSnapshot env(std::map<std::string, std::string>{{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"},
                                                     {"NO_PROXY", "127.0.0.1"}});
  auto route = build_proxy_route(std::nullopt, env);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(proxy_for_url(*route, "http://x/f").proxy, "http://h:1");
  EXPECT_EQ(proxy_for_url(*route, "HTTPS://x/f").proxy, "http://s:2");
  EXPECT_EQ(proxy_for_url(*route, "https://x/f").no_proxy, "127.0.0.1");
  EXPECT_EQ(proxy_for_url(*route, "ftp://x/f").proxy, "");
  EXPECT_EQ(proxy_for_url(*route, "not a url").proxy, "");
}

TEST(ProxyRoute, UnusableEnvironmentProxyFailsTheBuild) {
  EnvSnapshot env(std::map<std::string, std::string>{{"https_proxy", "http://u:pw@bad host:1"}});
  auto route = build_proxy_route(std::nullopt, env);
  ASSERT_FALSE(route.ok());
  EXPECT_EQ(route.error().kind(), OutcomeKind::Usage);
  EXPECT_EQ(route.error().text(), "Invalid proxy http://u:***@bad host:1: Bad hostname");
}

}  // namespace
}  // namespace korvel
