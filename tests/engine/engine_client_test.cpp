#include "engine/engine_client.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::TestServer;

const EnvSnapshot kNoProxyEnv;

Result<EngineClientPtr> client_with(std::optional<std::string> proxy, std::optional<std::string> family = {},
                                    const EnvLookup& env = kNoProxyEnv) {
  return build_engine_client(proxy, family, 15s, std::nullopt, env);
}

TEST(EngineClient, ProxyTextsBecomeProxyUrlsWithPorts) {
  struct Case {
    std::optional<std::string> text;
    const char* proxy;  // "": none
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"proxy.local:3128", "http://proxy.local:3128"},
      {"proxy.local", "http://proxy.local:80"},
      {"http://proxy.local", "http://proxy.local:80"},
      {"https://proxy.local", "https://proxy.local:443"},
      {"socks5://proxy.local", "socks5://proxy.local:1080"},
      {"socks5h://proxy.local", "socks5h://proxy.local:1080"},
      {"socks4a://proxy.local:9050", "socks4a://proxy.local:9050"},
  };
  for (const auto& c : cases) {
    auto client = client_with(c.text);
    ASSERT_TRUE(client) << c.text.value_or("<none>") << ": " << client.error().text();
    for (auto scheme : {"http", "https"}) {
      EXPECT_EQ(proxy_for_scheme((*client)->proxy_route(), scheme).proxy, c.proxy) << c.text.value_or("<none>");
    }
  }
}

TEST(EngineClient, UnusableProxyTextsFailWithoutShowingThePassword) {
  for (const char* text : {"ftp://alice:s3cret@proxy.local:21", "http://alice:s3cret@[::1"}) {
    auto client = client_with(std::string(text));
    ASSERT_FALSE(client) << text;
    EXPECT_EQ(client.error().kind(), OutcomeKind::Failure);
    EXPECT_TRUE(client.error().message().starts_with("Invalid proxy ")) << client.error().message();
    EXPECT_EQ(client.error().message().find("s3cret"), std::string::npos) << client.error().message();
  }
  auto scheme = client_with(std::string("ftp://alice:s3cret@proxy.local:21"));
  EXPECT_EQ(scheme.error().message(), "Invalid proxy ftp://alice:***@proxy.local:21: unsupported proxy scheme ftp");
  // An unusable proxy from the environment fails the build the same way.
  EnvSnapshot env(std::map<std::string, std::string>{{"HTTPS_PROXY", "ftp://bob:pw12@p:21"}});
  auto from_env = client_with(std::nullopt, std::nullopt, env);
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error().message(), "Invalid proxy ftp://bob:***@p:21: unsupported proxy scheme ftp");
}

TEST(EngineClient, AddressFamilyTexts) {
  const std::pair<std::optional<std::string>, long> cases[] = {
      {"ipv4", CURL_IPRESOLVE_V4}, {"IPv4", CURL_IPRESOLVE_V4}, {"V4", CURL_IPRESOLVE_V4},
      {"IPV6", CURL_IPRESOLVE_V6}, {"v6", CURL_IPRESOLVE_V6},   {"4", CURL_IPRESOLVE_WHATEVER},
      {"any", CURL_IPRESOLVE_WHATEVER}, {"auto", CURL_IPRESOLVE_WHATEVER},
      {std::nullopt, CURL_IPRESOLVE_WHATEVER},
  };
  for (const auto& [text, want] : cases) {
    auto client = client_with(std::nullopt, text);
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->ip_resolve(), want) << text.value_or("<none>");
  }
  auto with_doh = build_engine_client(std::nullopt, std::nullopt, 500ms, std::string("https://doh.example/q"));
  ASSERT_TRUE(with_doh);
  EXPECT_EQ((*with_doh)->connect_timeout(), 500ms);
}

// The client of the settings asked last comes again; a change in any of them
// builds one for the new settings, and a build that fails keeps the last one.
TEST(EngineClient, TheCacheBuildsAgainOnlyWhenASettingChanges) {
  struct Settings {
    std::optional<std::string> proxy;
    std::optional<std::string> family;
    std::chrono::nanoseconds timeout;
    std::optional<std::string> doh;
  };
  const Settings first{"proxy.local:3128", std::nullopt, 15s, std::nullopt};
  const Settings changed[] = {
      {"other.local:3128", std::nullopt, 15s, std::nullopt},
      {"proxy.local:3128", "ipv6", 15s, std::nullopt},
      {"proxy.local:3128", std::nullopt, 5s, std::nullopt},
      {"proxy.local:3128", std::nullopt, 15s, "https://doh.example/q"},
  };
  EngineClientCache cache;
  auto ask = [&](const Settings& s) { return cache.client(s.proxy, s.family, s.timeout, s.doh); };
  auto kept = ask(first);
  ASSERT_TRUE(kept);
  for (const Settings& s : changed) {
    SCOPED_TRACE(s.proxy.value_or("") + " " + s.family.value_or("") + " " + s.doh.value_or(""));
    auto again = ask(first);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *kept);
    auto other = ask(s);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *kept);
    auto built = build_engine_client(s.proxy, s.family, s.timeout, s.doh);
    EXPECT_EQ(proxy_for_scheme((*other)->proxy_route(), "http").proxy,
              proxy_for_scheme((*built)->proxy_route(), "http").proxy);
    EXPECT_EQ((*other)->ip_resolve(), (*built)->ip_resolve());
    EXPECT_EQ((*other)->connect_timeout(), s.timeout);
    kept = ask(first);
    ASSERT_TRUE(kept);
  }
  EXPECT_FALSE(cache.client(std::string("ftp://proxy.local:21"), std::nullopt, 15s, std::nullopt));
  EXPECT_EQ(*ask(first), *kept);
}

TEST(EngineClient, CredentialsStayWithTheOrigin) {
  HeaderMap h;
  h.append("authorization", "Bearer secret");
  h.append("cookie", "a=b");
  h.append("proxy-authorization", "Basic x");
  h.append("x-other", "kept");
  struct Case {
    const char* request;
    const char* target;
    bool keeps;
  };
  const Case cases[] = {
      {"https://Example.com/a", "https://example.COM/b", true},
      {"https://example.com/a", "https://example.com:443/b", true},
      {"http://example.com/a", "http://example.com:8080/b", false},
      {"https://example.com/a", "http://example.com/a", false},
      {"https://example.com/a", "https://examples.com/a", false},
      {"https://example.com/a", "https://cdn.example.com/a", false},
      {"https://example.com/a", "not a url", false},
      {"", "https://example.com/a", false},
  };
  for (const auto& c : cases) {
    HeaderMap out = strip_cross_host_credentials(h, c.request, c.target);
    EXPECT_EQ(out.contains("authorization"), c.keeps) << c.request << " -> " << c.target;
    EXPECT_EQ(out.contains("cookie"), c.keeps) << c.request << " -> " << c.target;
    EXPECT_EQ(out.contains("proxy-authorization"), c.keeps) << c.request << " -> " << c.target;
    EXPECT_EQ(out.first("x-other"), std::optional<std::string_view>("kept"));
  }
}

// Runs one GET through a fresh client.
Result<EngineResponse> get(const std::string& url, const HeaderMap& headers, const std::string& request_url) {
  Runtime rt;
  auto client = client_with(std::nullopt);
  HttpTransfer t;
  EngineGet g;
  g.url = url;
  g.headers = headers;
  g.request_url = request_url;
  std::string body;
  g.on_body = [&](const char* p, std::size_t n) {
    body.append(p, n);
    return n;
  };
  return rt.block_on(engine_get(**client, t, g));
}

HeaderMap credential_headers() {
  HeaderMap h;
  h.append("authorization", "Bearer secret");
  h.append("cookie", "session=1");
  h.append("proxy-authorization", "Basic eA==");
  h.append("x-other", "yes");
  return h;
}

TEST(EngineClient, RedirectToAnotherOriginCarriesNoCredentials) {
  TestServer other(json{{"routes", {{"/target", {{"body", "there"}}}}}});
  TestServer origin(json{{"routes",
                          {{"/away", {{"redirect", other.url("/target")}}},
                           {"/here", {{"redirect", "/target"}}},
                           {"/target", {{"body", "here"}}}}}});
  auto away = get(origin.url("/away"), credential_headers(), origin.url("/away"));
  ASSERT_TRUE(away) << away.error().text();
  EXPECT_EQ(away->head.status, 200);
  EXPECT_EQ(away->head.url, other.url("/target"));
  auto first = origin.requests_for("/away");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header("authorization"), "Bearer secret");
  auto second = other.requests_for("/target");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].header("authorization"), std::nullopt);
  EXPECT_EQ(second[0].header("cookie"), std::nullopt);
  EXPECT_EQ(second[0].header("proxy-authorization"), std::nullopt);
  EXPECT_EQ(second[0].header("x-other"), "yes");

  auto here = get(origin.url("/here"), credential_headers(), origin.url("/here"));
  ASSERT_TRUE(here) << here.error().text();
  auto same = origin.requests_for("/target");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(same[0].header("cookie"), "session=1");
}

TEST(EngineClient, FollowsTenRedirectsButNotEleven) {
  json routes = json::object();
  for (int i = 0; i < 11; ++i) routes["/r" + std::to_string(i)] = {{"redirect", "/r" + std::to_string(i + 1)}};
  routes["/r11"] = {{"body", "end"}};
  TestServer server(json{{"routes", routes}});
  auto ten = get(server.url("/r1"), {}, server.url("/r1"));
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->head.url, server.url("/r11"));
  auto eleven = get(server.url("/r0"), {}, server.url("/r0"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "Maximum (10) redirects followed");
}

TEST(EngineClient, SendsThroughTheGivenProxyWithoutUserAgentOrEncoding) {
  TestServer proxy(json{{"routes", {{"http://origin.invalid/file", {{"body", "via proxy"}}}}}});
  Runtime rt;
  // NO_PROXY does not apply to an explicit proxy.
  EnvSnapshot env(std::map<std::string, std::string>{{"NO_PROXY", "origin.invalid"}});
  auto client = build_engine_client("127.0.0.1:" + std::to_string(proxy.port()), std::nullopt, 5s, std::nullopt, env);
  ASSERT_TRUE(client) << client.error().text();
  HttpTransfer t;
  EngineGet g;
  g.url = "http://origin.invalid/file";
  g.request_url = g.url;
  auto r = rt.block_on(engine_get(**client, t, g));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->head.status, 200);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "http://origin.invalid/file");
  EXPECT_EQ(seen[0].header("user-agent"), std::nullopt);
  EXPECT_EQ(seen[0].header("accept-encoding"), std::nullopt);
}

// Without an explicit proxy the environment decides, for every request: the
// upper-case HTTP_PROXY that libcurl itself ignores included.
TEST(EngineClient, EnvironmentProxyServesEachRequestUnlessNoProxyNamesTheHost) {
  TestServer proxy(json{{"default", {{"body", "via proxy"}}}});
  TestServer origin(json{{"default", {{"body", "direct"}}}});
  const std::string via = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool proxied;
  } cases[] = {
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", via}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", via}}, true},
      {"NO_PROXY names the host", {{"HTTP_PROXY", via}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"HTTPS_PROXY only", {{"HTTPS_PROXY", via}}, false},
  };
  for (const auto& c : cases) {
    const std::size_t proxied_before = proxy.requests().size();
    const std::size_t direct_before = origin.requests().size();
    EnvSnapshot env(c.env);
    auto client = client_with(std::nullopt, std::nullopt, env);
    ASSERT_TRUE(client) << c.name;
    Runtime rt;
    HttpTransfer t;
    EngineGet g;
    g.url = origin.url("/f");
    g.request_url = g.url;
    auto r = rt.block_on(engine_get(**client, t, g));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(proxy.requests().size() - proxied_before, c.proxied ? 1u : 0u) << c.name;
    EXPECT_EQ(origin.requests().size() - direct_before, c.proxied ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace korvel
