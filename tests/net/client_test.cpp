#include "net/retry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/dns.h"
#include "net_fixture.h"
#include "support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TestServer;

// Shared clients whose waits are recorded, with a one-call sender.
struct Fixture : test::RecordingClients {
  using RecordingClients::RecordingClients;

  Result<HttpResponse> send(std::string url, bool follow = true, std::uint32_t attempts = 3,
                            std::chrono::nanoseconds timeout = 4500ms, HeaderTextMap headers = {},
                            HttpMethod method = HttpMethod::Get, ResponseBody body = ResponseBody::Unread) {
    Runtime rt;
    auto out = rt.block_on([&]() -> Task<std::optional<Result<HttpResponse>>> {
      co_return co_await send_with_retry(method, url, headers, clients, follow, attempts, timeout, body);
    }());
    return std::move(*out);
  }
};

json status(int code) { return json{{"status", code}}; }

TEST(RetryWait, GrowsExponentiallyWithJitter) {
  EXPECT_EQ(retry_wait(0, 0.0), 150ms);
  EXPECT_EQ(retry_wait(1, 0.0), 300ms);
  EXPECT_EQ(retry_wait(2, 0.0), 600ms);
  EXPECT_EQ(retry_wait(0, 0.5), 225ms);
  EXPECT_EQ(retry_wait(2, 0.999), std::chrono::nanoseconds(749850000));
}

TEST(SendWithRetry, GatewayStatusesAreRetriedWithBackOff) {
  TestServer server(json{{"routes", {{"/g", json::array({status(503), status(502), status(504)})},
                                     {"/ok", json::array({status(502), status(200)})}}}});
  Fixture f;
  auto r = f.send(server.url("/g"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 504);  // the last try's gateway answer is the result
  EXPECT_EQ(server.requests_for("/g").size(), 3u);
  ASSERT_EQ(f.waits.size(), 2u);
  EXPECT_GE(f.waits[0], 150ms);
  EXPECT_LT(f.waits[0], 300ms);
  EXPECT_GE(f.waits[1], 300ms);
  EXPECT_LT(f.waits[1], 450ms);

  auto ok = f.send(server.url("/ok"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(server.requests_for("/ok").size(), 2u);
}

TEST(SendWithRetry, OtherStatusesAreAnsweredAtOnce) {
  TestServer server(json{{"routes", {{"/500", status(500)}, {"/429", status(429)}, {"/404", status(404)}}}});
  Fixture f;
  for (int code : {500, 429, 404}) {
    auto r = f.send(server.url(fmt::format("/{}", code)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, code);
    EXPECT_EQ(server.requests_for(fmt::format("/{}", code)).size(), 1u);
  }
  EXPECT_TRUE(f.waits.empty());
}

TEST(SendWithRetry, ZeroAttemptsMeansOneTry) {
  TestServer server(json{{"routes", {{"/g", status(503)}}}});
  Fixture f;
  auto r = f.send(server.url("/g"), true, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(f.waits.empty());
}

TEST(SendWithRetry, RefusedConnectionFailsAfterEveryTry) {
  Fixture f;
  const std::string url = fmt::format("http://127.0.0.1:{}/x", test::closed_loopback_port());
  auto r = f.send(url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
  EXPECT_TRUE(r.error().text().starts_with("Request failed for " + url + ": ")) << r.error().text();
  EXPECT_EQ(f.waits.size(), 2u);  // three tries
}

TEST(SendWithRetry, TimedOutTriesAreRetriedAndTheNewestErrorIsReported) {
  TestServer server(json{{"routes", {{"/slow", json::array({{{"delay_headers", 3}}, status(503), {{"delay_headers", 3}}})}}}});
  Fixture f;
  auto r = f.send(server.url("/slow"), true, 3, 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.requests_for("/slow").size(), 3u);
  EXPECT_NE(r.error().text().find("imed out"), std::string::npos) << r.error().text();
  EXPECT_EQ(f.waits.size(), 2u);
}

TEST(SendWithRetry, InvalidUrlIsUsageWithoutARequest) {
  Fixture f;
  auto r = f.send("example.com/file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OutcomeKind::Usage);
  EXPECT_EQ(r.error().text(), "Invalid URL example.com/file: relative URL without a base");
  EXPECT_TRUE(f.waits.empty());
}

TEST(SendWithRetry, PasswordsAreMaskedInMessages) {
  Fixture f;
  auto refused = f.send(fmt::format("http://alice:s3cret@127.0.0.1:{}/x", test::closed_loopback_port()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().find("s3cret"), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("alice:***@127.0.0.1"), std::string::npos);

  auto invalid = f.send("http://alice:s3cret@bad host/");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind(), OutcomeKind::Usage);
  EXPECT_EQ(invalid.error().text().find("s3cret"), std::string::npos) << invalid.error().text();
}

TEST(SendWithRetry, RedirectRules) {
  TestServer server(json{{"routes",
                          {{"/from", {{"status", 301}, {"redirect", "/to"}}},
                           {"/to", {{"body", "here"}}},
                           {"/loop", {{"redirect", "/loop"}}}}}});
  Fixture f;
  auto kept = f.send(server.url("/from"), false);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status, 301);
  EXPECT_EQ(kept->headers.first("location"), "/to");
  EXPECT_EQ(server.requests_for("/to").size(), 0u);

  auto followed = f.send(server.url("/from"), true);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, server.url("/to"));

  auto loop = f.send(server.url("/loop"), true, 1);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(server.requests_for("/loop").size(), 11u);  // the first and ten redirects
}

TEST(SendWithRetry, UserAgentAndRequestHeaders) {
  TestServer server(json{{"default", status(200)}});
  Fixture f;
  ASSERT_TRUE(f.send(server.url("/a"), true, 1, 4500ms, {{"X-Extra", "1"}, {"X-Bad", "a\nb"}}).ok());
  ASSERT_TRUE(f.send(server.url("/b"), true, 1, 4500ms, {{"user-agent", "mine/1"}}).ok());
  auto a = server.requests_for("/a").at(0);
  EXPECT_EQ(a.header("user-agent"), "krv-accelerator/0.1.0");
  EXPECT_EQ(a.header("x-extra"), "1");
  EXPECT_FALSE(a.header("x-bad"));
  EXPECT_EQ(server.requests_for("/b").at(0).header("user-agent"), "mine/1");
}

TEST(SendWithRetry, BodyIsReadOnlyWhenAsked) {
  TestServer server(json{{"routes", {{"/j", json::array({status(503), {{"body", "{\"a\":1}"}}})}}}});
  Fixture f;
  auto r = f.send(server.url("/j"), true, 3, 4500ms, {}, HttpMethod::Get, ResponseBody::Read);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"a\":1}");
  auto head = f.send(server.url("/j"), true, 3, 4500ms, {}, HttpMethod::Head);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(server.requests_for("/j").back().method, "HEAD");
}

TEST(SendWithRetry, TotalTimeLimitCoversTheBody) {
  TestServer server(json{{"routes", {{"/trickle", {{"body_size", 100000}, {"rate", 20000}}}}}});
  Fixture f;
  const auto start = std::chrono::steady_clock::now();
  auto r = f.send(server.url("/trickle"), true, 1, 500ms, {}, HttpMethod::Get, ResponseBody::Read);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(SendWithRetry, ExplicitProxyCarriesBothClients) {
  TestServer proxy(json{{"default", {{"body", "via proxy"}}}});
  auto settings = standard_http_settings(fmt::format("127.0.0.1:{}", proxy.port()), std::nullopt);
  Fixture f(settings);
  // The target port is closed: only the proxy can answer. NO_PROXY does not
  // apply to an explicit proxy.
  const std::string url = fmt::format("http://127.0.0.1:{}/p", test::closed_loopback_port());
  for (bool follow : {true, false}) {
    auto r = f.send(url, follow, 1);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
  }
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[0].path, url);
}

TEST(SendWithRetry, EnvironmentProxyAndNoProxy) {
  TestServer proxy(json{{"default", {{"body", "via proxy"}}}});
  const std::string url = fmt::format("http://127.0.0.1:{}/p", test::closed_loopback_port());
  {
    EnvSnapshot env(std::map<std::string, std::string>{{"http_proxy", fmt::format("127.0.0.1:{}", proxy.port())}});
    Fixture f(standard_http_settings(std::nullopt, std::nullopt), env);
    auto r = f.send(url, true, 1);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  {
    EnvSnapshot env(std::map<std::string, std::string>{{"HTTP_PROXY", fmt::format("127.0.0.1:{}", proxy.port())},
                                                       {"NO_PROXY", "127.0.0.1"}});
    Fixture f(standard_http_settings(std::nullopt, std::nullopt), env);
    EXPECT_FALSE(f.send(url, true, 1).ok());
  }
  {
    // Without our own proxy settings libcurl must not read the process environment.
    test::ScopedEnv p("http_proxy", fmt::format("127.0.0.1:{}", proxy.port()));
    test::ScopedEnv n("no_proxy", std::nullopt);
    test::ScopedEnv n2("NO_PROXY", std::nullopt);
    Fixture f(standard_http_settings(std::nullopt, std::nullopt), EnvSnapshot());
    EXPECT_FALSE(f.send(url, true, 1).ok());
  }
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(SendWithRetry, ConcurrentRequestsShareTheClients) {
  TestServer server(json{{"routes", {{"/slow", {{"delay_headers", 0.5}, {"body", "s"}}}, {"/fast", {{"body", "f"}}}}}});
  Fixture f;
  Runtime rt;
  auto both = rt.block_on([&]() -> Task<std::pair<std::uint16_t, std::uint16_t>> {
    using namespace asio::experimental::awaitable_operators;
    auto [slow, fast] = co_await (send_with_retry(HttpMethod::Get, server.url("/slow"), {}, f.clients, true, 1, 4500ms) &&
                                  send_with_retry(HttpMethod::Get, server.url("/fast"), {}, f.clients, false, 1, 4500ms));
    co_return std::pair<std::uint16_t, std::uint16_t>(slow.ok() ? slow->status : 0, fast.ok() ? fast->status : 0);
  }());
  EXPECT_EQ(both.first, 200);
  EXPECT_EQ(both.second, 200);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].conn, reqs[1].conn);
}

TEST(BuildHttpClients, UnusableProxyIsUsage) {
  auto bad = build_http_clients(standard_http_settings(std::string("http://u:pw@bad host:1"), std::nullopt),
                                EnvSnapshot());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), OutcomeKind::Usage);
  EXPECT_EQ(bad.error().text(), "Invalid proxy http://u:***@bad host:1: Bad hostname");

  EnvSnapshot env(std::map<std::string, std::string>{{"ALL_PROXY", "bad host:1"}});
  auto from_env = build_http_clients(standard_http_settings(std::nullopt, std::nullopt), env);
  ASSERT_FALSE(from_env.ok());
  EXPECT_EQ(from_env.error().kind(), OutcomeKind::Usage);

  auto good = build_http_clients(standard_http_settings(std::nullopt, std::nullopt), EnvSnapshot());
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->follow.config().max_redirects, 10);
  EXPECT_EQ(good->no_follow.config().max_redirects, 0);
  EXPECT_EQ(good->settings.user_agent, "krv-accelerator/0.1.0");
  EXPECT_EQ(good->settings.request_timeout, 4500ms);
  EXPECT_EQ(good->settings.connect_timeout, 4s);
  EXPECT_EQ(good->settings.max_attempts, 3u);
}

TEST(FilterAddrsByFamily, KeepsOrderDropsRepeats) {
  auto a = [](const char* s) { return asio::ip::make_address(s); };
  std::vector<asio::ip::address> in = {a("192.0.2.1"), a("2001:db8::1"), a("192.0.2.1"), a("::ffff:192.0.2.9"),
                                       a("192.0.2.2")};
  EXPECT_EQ(filter_addrs_by_family(in, IpFamily::Any),
            (std::vector{a("192.0.2.1"), a("2001:db8::1"), a("::ffff:192.0.2.9"), a("192.0.2.2")}));
  EXPECT_EQ(filter_addrs_by_family(in, IpFamily::V4Only), (std::vector{a("192.0.2.1"), a("192.0.2.2")}));
  EXPECT_EQ(filter_addrs_by_family(in, IpFamily::V6Only), (std::vector{a("2001:db8::1"), a("::ffff:192.0.2.9")}));
}

TEST(SendWithRetry, PinnedRoad) {
  TestServer server(json{{"default", status(200)}});
  auto v4 = standard_http_settings(std::nullopt, std::string("https://doh.invalid/dns-query"));
  v4.ip_family = IpFamily::V4Only;
  Fixture pinned(v4);
  auto r = pinned.send(fmt::format("http://localhost:{}/v4", server.port()), true, 1);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);

  // No IPv6 address for an IPv4 literal: the shared client serves the request.
  auto v6 = standard_http_settings(std::nullopt, std::nullopt);
  v6.ip_family = IpFamily::V6Only;
  Fixture fallback(v6);
  auto r6 = fallback.send(server.url("/v6"), true, 1);
  ASSERT_TRUE(r6.ok()) << r6.error().text();
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ConnectToEntry, PinsEveryPortOfTheHost) {
  EXPECT_EQ(connect_to_entry("example.com", asio::ip::make_address("192.0.2.1")), "example.com::192.0.2.1:");
  EXPECT_EQ(connect_to_entry("example.com", asio::ip::make_address("2001:db8::1")), "example.com::[2001:db8::1]:");
}

}  // namespace
}  // namespace korvel
