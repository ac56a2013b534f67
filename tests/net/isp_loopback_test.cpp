// ISP detection and its blocking fetches against loopback servers.
#include <gtest/gtest.h>

#include "net/blocking_fetch.h"
#include "net/isp.h"
#include "net_fixture.h"
#include "support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TestServer;

TEST(FetchTextBlocking, OnlyTwoHundredsCount) {
  TestServer server(json{{"routes",
                          {{"/ok", {{"body", "fl=1\nip=192.0.2.7\n"}}},
                           {"/moved", {{"redirect", "/ok"}}},
                           {"/bad", {{"status", 500}, {"body", "{}"}}},
                           {"/bin", {{"body", "a\u00ffb"}, {"headers", {{"Content-Type", "text/plain"}}}}},
                           {"/json", {{"body", " {\"org\": \"X\"} \r\n"}}},
                           {"/json2", {{"body", "{\"org\": \"X\"} trailing"}}}}}});
  EnvSnapshot env;
  EXPECT_EQ(fetch_text_blocking(server.url("/ok"), 2000ms, env), "fl=1\nip=192.0.2.7\n");
  EXPECT_EQ(fetch_text_blocking(server.url("/moved"), 2000ms, env), "fl=1\nip=192.0.2.7\n");
  EXPECT_EQ(fetch_text_blocking(server.url("/bad"), 2000ms, env), std::nullopt);
  EXPECT_EQ(fetch_text_blocking(server.url("/bin"), 2000ms, env), "a\xC3\xBF" "b");  // sent as UTF-8 text
  EXPECT_EQ(fetch_json_blocking(server.url("/json"), 2000ms, env), json({{"org", "X"}}));
  EXPECT_EQ(fetch_json_blocking(server.url("/json2"), 2000ms, env), std::nullopt);
  EXPECT_EQ(fetch_text_blocking("not a url", 2000ms, env), std::nullopt);
  EXPECT_FALSE(server.requests_for("/ok").at(0).header("user-agent"));
}

TEST(FetchTextBlocking, InvalidUtf8IsReplaced) {
  TestServer server(json{{"routes", {{"/raw", {{"body_size", 256}}}}}});
  auto text = fetch_text_blocking(server.url("/raw"), 2000ms, EnvSnapshot());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\xEF\xBF\xBD"), std::string::npos);
}

struct LoopbackIsp {
  TestServer server;
  IspCache cache;
  IspLookup lookup;

  explicit LoopbackIsp(json routes) : server(json{{"routes", std::move(routes)}}) {
    lookup.endpoints = {server.url("/t1/json"), server.url("/t2/json"), server.url("/cdn-cgi/trace"),
                        server.url("/rdap")};
    lookup.fetch_text = [](std::string_view url, std::chrono::milliseconds t) {
      return fetch_text_blocking(url, t, EnvSnapshot());
    };
    lookup.cache = &cache;
  }
};

TEST(DetectIspLoopback, FallsThroughToRdap) {
  LoopbackIsp isp(json{
      {"/t1/json", {{"body", R"({"status":"fail","message":"reserved range"})"}}},
      {"/t2/json", {{"body", R"({"ip":"192.0.2.7","bogon":true})"}}},
      {"/cdn-cgi/trace", {{"body", "fl=1\nip=192.0.2.7\nts=1\n"}}},
      {"/rdap/ip/192.0.2.7", {{"body", R"({"name":"NET-TEST","remarks":[{"description":["AS64500 - Example Net"]}]})"}}}});
  EXPECT_EQ(detect_isp(2500ms, isp.lookup), "Example Net");
  EXPECT_EQ(isp.server.requests().size(), 4u);
  EXPECT_EQ(detect_isp(2500ms, isp.lookup), "Example Net");
  EXPECT_EQ(isp.server.requests().size(), 4u);  // cached
}

TEST(DetectIspLoopback, EachLookupIsCappedAtTwoSeconds) {
  LoopbackIsp isp(json{{"/t1/json", {{"delay_headers", 8}, {"body", R"({"status":"success","isp":"Late"})"}}},
                       {"/t2/json", {{"body", R"({"org":"AS64500 Quick Net"})"}}}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_isp(10s, isp.lookup), "Quick Net");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace korvel
