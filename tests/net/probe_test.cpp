#include "net/probe.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net_fixture.h"
#include "support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TestServer;

struct Prober : test::RecordingClients {
  UrlProbe probe(const std::string& url, std::chrono::nanoseconds timeout = 10s) {
    Runtime rt;
    return rt.block_on(probe_url(timeout, clients, url, {}));
  }
};

// A good answer with this status, range support and size.
void expect_good(const UrlProbe& r, std::uint16_t status, bool ranges, std::optional<std::uint64_t> length) {
  EXPECT_EQ(r.status, status);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.accept_ranges, ranges);
  EXPECT_EQ(r.content_length, length);
}

json head_and_get(json head, json get) { return json::array({std::move(head), std::move(get)}); }

TEST(ProbeUrl, HeadWithRangesIsEnough) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 1000}, {"ranges", true}}}}}});
  Prober p;
  UrlProbe r = p.probe(server.url("/f"));
  expect_good(r, 200, true, 1000);
  EXPECT_EQ(r.final_url, server.url("/f"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].header("user-agent"), std::string(kBrowserUserAgent));
  EXPECT_EQ(reqs[0].header("accept-encoding"), "identity");
}

TEST(ProbeUrl, RefusedHeadThenRangedGet) {
  TestServer server(json{{"routes",
                          {{"/f", head_and_get(json{{"status", 405}}, json{{"body_size", 5000}, {"ranges", true}})},
                           {"/norange", head_and_get(json{{"status", 405}},
                                                     json{{"status", 206}, {"body", "x"}})}}}});
  Prober p;
  UrlProbe r = p.probe(server.url("/f"));
  expect_good(r, 206, true, 5000);
  auto reqs = server.requests_for("/f");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].header("range"), "bytes=0-0");

  UrlProbe no_total = p.probe(server.url("/norange"));
  EXPECT_EQ(no_total.status, 206);
  EXPECT_EQ(no_total.content_length, std::nullopt);  // the GET's own length (1) is not the size
}

TEST(ProbeUrl, HeadWithoutRangesBorrowsFromTheGet) {
  json head{{"body_size", 1000}, {"headers", {{"Content-Disposition", "attachment; filename=\"head.bin\""}}}};
  TestServer server(json{{"routes", {{"/f", head_and_get(head, json{{"body_size", 1000}})}}}});
  Prober p;
  UrlProbe r = p.probe(server.url("/f"));
  expect_good(r, 200, false, 1000);
  EXPECT_EQ(r.filename, "head.bin");
}

TEST(ProbeUrl, FailedGetKeepsTheHeadResult) {
  TestServer server(json{{"routes", {{"/f", head_and_get(json{{"body_size", 10}}, json{{"delay_headers", 3}})}}}});
  Prober p;
  UrlProbe r = p.probe(server.url("/f"), 300ms);
  expect_good(r, 200, false, 10);
  EXPECT_EQ(server.requests_for("/f").size(), 3u);  // HEAD, then two GET tries
}

TEST(ProbeUrl, ErrorStatuses) {
  TestServer server(json{{"routes",
                          {{"/404", json{{"status", 404}}},
                           {"/403", json{{"status", 403}}},
                           {"/404then200", head_and_get(json{{"status", 404}}, json{{"body", "x"}})},
                           {"/416", head_and_get(json{{"status", 405}},
                                                 json{{"status", 416}, {"headers", {{"Content-Range", "bytes */5000"}}}})}}}});
  Prober p;
  UrlProbe nf = p.probe(server.url("/404"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_FALSE(nf.ok);

  UrlProbe forbidden = p.probe(server.url("/403"));
  EXPECT_EQ(forbidden, empty_probe(server.url("/403")));

  UrlProbe later = p.probe(server.url("/404then200"));
  EXPECT_EQ(later.status, 200);
  EXPECT_TRUE(later.ok);

  UrlProbe unsatisfiable = p.probe(server.url("/416"));
  EXPECT_EQ(unsatisfiable, empty_probe(server.url("/416")));
}

TEST(ProbeUrl, NothingAnswersGivesTheEmptyProbe) {
  Prober p;
  const std::string url = fmt::format("http://127.0.0.1:{}/x", test::closed_loopback_port());
  EXPECT_EQ(p.probe(url), empty_probe(url));
  EXPECT_EQ(p.waits.size(), 2u);  // four tries, one wait in each step
  EXPECT_EQ(p.probe("not a url"), empty_probe("not a url"));
}

TEST(ProbeUrl, RedirectGivesTheFinalUrl) {
  TestServer server(json{{"routes", {{"/a", {{"redirect", "/b"}}}, {"/b", {{"body_size", 10}, {"ranges", true}}}}}});
  Prober p;
  UrlProbe r = p.probe(server.url("/a"));
  EXPECT_EQ(r.final_url, server.url("/b"));
  EXPECT_TRUE(r.accept_ranges);
}

TEST(ProbeUrl, NeverReadsALargeBody) {
  // 200 MiB at 10 MiB/s: reading it would take twenty seconds.
  TestServer server(json{{"routes",
                          {{"/big", head_and_get(json{{"body_size", 10}},
                                                 json{{"body_size", 200 << 20}, {"rate", 10 << 20}})}}}});
  Prober p;
  const auto start = std::chrono::steady_clock::now();
  UrlProbe r = p.probe(server.url("/big"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_length, std::uint64_t{200} << 20);
}

TEST(ProbeFromResponse, HeaderRules) {
  auto head = [](std::uint16_t status, std::vector<std::pair<std::string, std::string>> hs) {
    HttpResponse r;
    r.status = status;
    r.url = "https://h/f";
    for (auto& [n, v] : hs) r.headers.append(n, v);
    return r;
  };
  EXPECT_TRUE(probe_from_head_response(head(200, {{"Accept-Ranges", "BYTES"}})).accept_ranges);
  EXPECT_FALSE(probe_from_head_response(head(200, {{"Accept-Ranges", "none"}})).accept_ranges);
  EXPECT_FALSE(probe_from_head_response(head(200, {{"Accept-Ranges", "bytes, none"}})).accept_ranges);
  EXPECT_EQ(probe_from_head_response(head(404, {{"Content-Length", "+12"}})).content_length, 12u);
  EXPECT_EQ(probe_from_head_response(head(200, {{"Content-Length", "-1"}})).content_length, std::nullopt);
  EXPECT_EQ(probe_from_head_response(head(200, {{"Content-Length", "12a"}})).content_length, std::nullopt);
  EXPECT_TRUE(probe_from_head_response(head(304, {})).ok);
  EXPECT_FALSE(probe_from_head_response(head(400, {})).ok);

  UrlProbe g = probe_from_get_response(head(200, {{"Content-Length", "99"}, {"Accept-Ranges", "bytes"}}));
  EXPECT_EQ(g.content_length, 99u);
  EXPECT_FALSE(g.accept_ranges);
  EXPECT_EQ(probe_from_get_response(head(416, {{"Content-Length", "99"}})).content_length, std::nullopt);
  UrlProbe d = probe_from_get_response(head(206, {{"ETag", "\"" + std::string(64, 'A') + "\""},
                                                 {"Content-Disposition", "attachment; filename=x.bin"},
                                                 {"Content-Type", "application/zip"}}));
  EXPECT_EQ(d.digest, std::string(64, 'a'));
  EXPECT_EQ(d.filename, "x.bin");
  EXPECT_EQ(d.content_type, "application/zip");
}

}  // namespace
}  // namespace korvel
