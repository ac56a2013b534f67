// The production site fetcher against the loopback test server.
#include "net/sites/site_fetcher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../net_fixture.h"
#include "support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TestServer;

struct Fetcher : test::RecordingClients {
  std::shared_ptr<const SiteFetcher> fetcher = make_site_fetcher(clients);

  Result<JsonResponse> get_json(const std::string& url, const HeaderTextMap& headers = {}) {
    Runtime rt;
    return rt.block_on(fetcher->get_json(url, headers, 5s));
  }
  Result<std::optional<HeadInfo>> fetch_head(const std::string& url, const HeaderTextMap& headers = {}) {
    Runtime rt;
    return rt.block_on(fetcher->fetch_head(url, headers, 5s));
  }
};

TEST(SiteFetcherGetJson, ParsesOneDocumentAndKeepsStatusAndHeaders) {
  TestServer server(json{
      {"routes",
       {{"/ok", {{"json", {{"tag_name", "v1"}}}, {"headers", {{"X-RateLimit-Remaining", "59"}}}}},
        {"/newline", {{"body", "{\"a\": 1}\r\n\t \n"}}},
        {"/two", {{"body", "{\"a\": 1}\n{\"b\": 2}"}}},
        {"/html", {{"status", 404}, {"body", "<html><body>Not Found</body></html>"}}}}}});
  Fetcher f;
  auto ok = f.get_json(server.url("/ok"), {{"Accept", "application/vnd.github.v3+json"}});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->value, (json{{"tag_name", "v1"}}));
  EXPECT_EQ(ok->headers.at("x-ratelimit-remaining"), "59");
  EXPECT_EQ(server.requests_for("/ok").at(0).header("accept"), "application/vnd.github.v3+json");

  EXPECT_EQ(f.get_json(server.url("/newline"))->value, (json{{"a", 1}}));
  EXPECT_TRUE(f.get_json(server.url("/two"))->value.is_null());

  auto html = f.get_json(server.url("/html"));
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(html->status, 404);
  EXPECT_TRUE(html->value.is_null());
}

// A registry answer is read up to a cap and no further: a 64 MiB document and
// an endless one both end with the capped error naming the URL, after one
// request, without reading on.
TEST(SiteFetcherGetJson, AnAnswerPastTheCapEndsWithItsError) {
  TestServer server(json{{"routes",
                          {{"/big", {{"body_size", 64 * 1024 * 1024}}},
                           {"/endless", {{"body_size", 50'000'000'000LL}}},
                           {"/endless-chunked", {{"body_size", 50'000'000'000LL}, {"chunked", true}}}}}});
  Fetcher f;
  for (const char* path : {"/big", "/endless", "/endless-chunked"}) {
    SCOPED_TRACE(path);
    auto r = f.get_json(server.url(path));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
    EXPECT_EQ(r.error().message(),
              fmt::format("Request failed for {}: the answer is larger than 16 MiB", server.url(path)));
    EXPECT_EQ(server.requests_for(path).size(), 1u);
  }
}

TEST(SiteFetcherGetJson, UnreachableServerIsTheRequestFailure) {
  Fetcher f;
  const std::string url = fmt::format("http://127.0.0.1:{}/x", test::closed_loopback_port());
  auto r = f.get_json(url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
  EXPECT_TRUE(r.error().text().starts_with("Request failed for " + url + ": ")) << r.error().text();
  EXPECT_EQ(f.waits.size(), 2u);  // three tries
}

TEST(SiteFetcherFetchHead, RedirectToStorageDropsTheCredentials) {
  TestServer storage(json{{"routes", {{"/blob", {{"body_size", 4096}}}}}});
  TestServer registry(json{{"routes",
                            {{"/v2/blobs/sha256:ab", {{"status", 307}, {"redirect", storage.url("/blob")}}},
                             {"/relative", {{"status", 302}, {"redirect", "/blob-here?sig=1"}}},
                             {"/blob-here", {{"body_size", 77}}},
                             {"/gone", {{"status", 302}, {"redirect", fmt::format("http://127.0.0.1:{}/b", test::closed_loopback_port())}}}}}});
  Fetcher f;
  const HeaderTextMap creds{{"Authorization", "Bearer QQ=="}};
  auto r = f.fetch_head(registry.url("/v2/blobs/sha256:ab"), creds);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->final_url, storage.url("/blob"));
  EXPECT_EQ((*r)->content_length, 4096u);
  EXPECT_TRUE((*r)->headers.empty());
  ASSERT_EQ(registry.requests().size(), 1u);
  EXPECT_EQ(registry.requests()[0].method, "GET");
  EXPECT_EQ(registry.requests()[0].header("authorization"), "Bearer QQ==");
  ASSERT_EQ(storage.requests().size(), 1u);
  EXPECT_EQ(storage.requests()[0].method, "HEAD");
  EXPECT_EQ(storage.requests()[0].header("authorization"), std::nullopt);

  // A relative location is read against the URL that sent it.
  auto relative = f.fetch_head(registry.url("/relative"), creds);
  ASSERT_TRUE(relative.ok() && relative->has_value());
  EXPECT_EQ((*relative)->final_url, registry.url("/blob-here?sig=1"));
  EXPECT_EQ((*relative)->content_length, 77u);

  // A storage host that does not answer: the location without a size, no failure.
  auto gone = f.fetch_head(registry.url("/gone"), creds);
  ASSERT_TRUE(gone.ok()) << gone.error().text();
  ASSERT_TRUE(gone->has_value());
  EXPECT_EQ((*gone)->content_length, std::nullopt);
  EXPECT_TRUE((*gone)->headers.empty());
}

TEST(SiteFetcherFetchHead, DirectAnswersAndRefusals) {
  TestServer server(json{{"routes",
                          {{"/direct", {{"body_size", 42}, {"content_length", "+42"}}},
                           {"/partial", {{"status", 206}, {"body_size", 10}}},
                           {"/nowhere", {{"status", 307}}},
                           {"/denied", {{"status", 403}, {"body", "denied"}}}}}});
  Fetcher f;
  const HeaderTextMap given{{"Authorization", "Bearer QQ=="}, {"User-Agent", "krv-accelerator/1.0.0"}};
  auto direct = f.fetch_head(server.url("/direct"), given);
  ASSERT_TRUE(direct.ok() && direct->has_value());
  EXPECT_EQ((*direct)->final_url, server.url("/direct"));
  EXPECT_EQ((*direct)->content_length, 42u);
  EXPECT_EQ((*direct)->headers, given);
  EXPECT_EQ(server.requests_for("/direct").at(0).method, "GET");
  auto partial = f.fetch_head(server.url("/partial"), given);
  ASSERT_TRUE(partial.ok() && partial->has_value());
  EXPECT_EQ((*partial)->content_length, 10u);

  for (const char* path : {"/nowhere", "/denied"}) {
    auto none = f.fetch_head(server.url(path), given);
    ASSERT_TRUE(none.ok()) << path;
    EXPECT_FALSE(none->has_value()) << path;
  }
}

}  // namespace
}  // namespace korvel
