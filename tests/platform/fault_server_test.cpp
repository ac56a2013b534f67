// The loopback test server behaves as its scenario keys say (the other tests
// rely on it): ranges, If-Range, per-request sequences, overrides, JSON answers, logging.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/curl_multi.h"
#include "support/test_server.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using test::TestServer;

// What one request yielded. status and headers are copied from the transfer's head even when the
// transfer failed, so ok can be false beside a real status: OneBodyAtATime expects ok false
// together with 206.
struct Fetched {
  long status = 0;
  HttpHeaders headers;
  std::string body;
  bool ok = false;
};

// Runs one request to its end and returns the result. Each call builds its own Runtime and
// HttpTransfer, so successive calls reach the server as separate connections, which the tests that
// count connections depend on. Sharing no state also lets a test call it from a second thread.
Fetched fetch(const std::string& url, const HttpHeaders& request_headers = {}, const std::string& proxy = "") {
  Runtime rt;
  HttpTransfer t;
  curl_easy_setopt(t.easy(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.easy(), CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(t.easy(), CURLOPT_NOPROXY, "");
  t.set_request_headers(request_headers);
  Fetched f;
  // Returning n reports the whole piece as taken, as a libcurl write callback does; a smaller
  // count would fail the transfer. The lambda holds f by reference, which holds good because
  // block_on returns before f goes out of scope.
  t.on_body = [&](const char* p, std::size_t n) {
    f.body.append(p, n);
    return n;
  };
  TransferEnd end = rt.block_on(perform(t));
  f.ok = end.ok();
  f.status = t.head().status;
  f.headers = t.head().headers;
  return f;
}

std::string header(const Fetched& f, const char* name) {
  const std::string* v = find_header(f.headers, name);
  return v ? *v : "<none>";
}

// Both ends of a byte range are inclusive: bytes=10-19 is ten bytes from offset 10, and of 1000
// bytes bytes=-5 is the last five, from offset 995. A start past the end gives 416 with only the
// total, and an If-Range that does not match the ETag turns the range request into a full 200.
TEST(FaultServer, RangesAndIfRange) {
  TestServer server(json{{"routes", {{"/f", {{"body_size", 1000}, {"ranges", true}, {"headers", {{"ETag", "\"e1\""}}}}}}}});
  struct Case {
    HttpHeaders request;
    long status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {{{"Range", "bytes=10-19"}}, 206, "bytes 10-19/1000", TestServer::generated(10, 10)},
      {{{"Range", "bytes=990-"}}, 206, "bytes 990-999/1000", TestServer::generated(990, 10)},
      {{{"Range", "bytes=-5"}}, 206, "bytes 995-999/1000", TestServer::generated(995, 5)},
      {{{"Range", "bytes=2000-"}}, 416, "bytes */1000", ""},
      {{{"Range", "bytes=0-3"}, {"If-Range", "\"e1\""}}, 206, "bytes 0-3/1000", TestServer::generated(0, 4)},
      {{{"Range", "bytes=0-3"}, {"If-Range", "\"old\""}}, 200, "<none>", TestServer::generated(0, 1000)},
  };
  for (const auto& c : cases) {
    Fetched f = fetch(server.url("/f"), c.request);
    // The Range value labels each failure, so it has to stay the first header of every case.
    ASSERT_TRUE(f.ok) << c.request[0].second;
    EXPECT_EQ(f.status, c.status) << c.request[0].second;
    EXPECT_EQ(header(f, "content-range"), c.content_range) << c.request[0].second;
    EXPECT_EQ(f.body, c.body) << c.request[0].second;
    EXPECT_EQ(header(f, "accept-ranges"), "bytes");
  }
  auto logged = server.requests_for("/f");
  // Stops the test before the log is indexed below. The log keeps arrival order, one entry per
  // fetch, so index 4 is the case with the matching If-Range.
  ASSERT_EQ(logged.size(), std::size(cases));
  EXPECT_EQ(logged[4].header("if-range"), "\"e1\"");
  EXPECT_EQ(logged[0].header("range"), "bytes=10-19");
}

// A route given as an array answers successive requests with successive entries and then repeats
// the last one. Here five requests meet four entries, so the fifth answer equals the fourth.
TEST(FaultServer, SequencesOverridesAndChunks) {
  TestServer server(json{
      {"routes",
       {{"/flaky", json::array({{{"status", 503}, {"headers", {{"Retry-After", "1"}}}},
                                {{"status", 503}, {"headers", {{"Retry-After", "1"}}}},
                                {{"body", "finally"}, {"headers", {{"ETag", "\"v1\""}}}},
                                {{"body", "changed"}, {"headers", {{"ETag", "\"v2\""}}}}})},
        {"/wrong", {{"body_size", 100}, {"ranges", true}, {"content_range", "bytes 5-9/100"}}},
        {"/chunked", {{"body", "pieces"}, {"chunked", true}}},
        {"/nolength", {{"body", "abc"}, {"content_length", nullptr}, {"close", true}}}}}});
  std::vector<std::pair<long, std::string>> seen;
  for (int i = 0; i < 5; ++i) {
    Fetched f = fetch(server.url("/flaky"));
    // Folds what matters of each answer into one string: the Retry-After value for a 503,
    // otherwise body and ETag joined, as in finally"v1".
    seen.emplace_back(f.status, f.status == 503 ? header(f, "retry-after") : f.body + header(f, "etag"));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<long, std::string>>{
                      {503, "1"}, {503, "1"}, {200, "finally\"v1\""}, {200, "changed\"v2\""}, {200, "changed\"v2\""}}));

  // The override changes the header alone: bytes 0-9 are asked for, the status is still 206, and
  // Content-Range claims 5-9. Client tests can use this to present a server that answers with the
  // wrong range.
  Fetched wrong = fetch(server.url("/wrong"), {{"Range", "bytes=0-9"}});
  EXPECT_EQ(wrong.status, 206);
  EXPECT_EQ(header(wrong, "content-range"), "bytes 5-9/100");

  Fetched chunked = fetch(server.url("/chunked"));
  EXPECT_EQ(chunked.body, "pieces");
  EXPECT_EQ(header(chunked, "transfer-encoding"), "chunked");
  EXPECT_EQ(header(chunked, "content-length"), "<none>");

  // With no Content-Length and no chunking, only the closing of the connection marks the end of
  // the body, and the client must still count that as a complete transfer.
  Fetched nolength = fetch(server.url("/nolength"));
  EXPECT_TRUE(nolength.ok);
  EXPECT_EQ(nolength.body, "abc");
  EXPECT_EQ(header(nolength, "content-length"), "<none>");

  Fetched missing = fetch(server.url("/nowhere"));
  EXPECT_EQ(missing.status, 404);
}

// "one_body": while one body streams, another request gets its head and a
// closed connection; once the body is out, the next request gets its own.
TEST(FaultServer, OneBodyAtATime) {
  // The rate stretches the body out in time, so that the second request can arrive while the first
  // is still being answered.
  TestServer server(json{{"routes", {{"/f", {{"body_size", 20000}, {"ranges", true}, {"rate", 20000}, {"one_body", true}}}}}});
  Fetched first;
  std::thread streaming([&] { first = fetch(server.url("/f")); });
  while (server.requests_for("/f").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Sent only after the loop above has seen the first request in the server's log; otherwise this
  // one might come first and be given the body itself.
  Fetched during = fetch(server.url("/f"), {{"Range", "bytes=100-199"}});
  // first is written by the other thread, so it may be read only after this join.
  streaming.join();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.body, TestServer::generated(0, 20000));
  // The head arrived, hence the 206 below, but the connection closed before the promised 100
  // bytes, so the transfer as a whole failed.
  EXPECT_FALSE(during.ok);
  EXPECT_EQ(during.status, 206);
  EXPECT_EQ(during.body, "");
  Fetched after = fetch(server.url("/f"), {{"Range", "bytes=100-199"}});
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(after.body, TestServer::generated(100, 100));
}

// Servers that ration: ranges capped at a length with a true Content-Range,
// ranges honoured on the first connection only, one connection served at a
// time (the others answered 503 until it closes).
TEST(FaultServer, RationingServers) {
  // The three routes start as copies of one description, and each then gets its own limit.
  const json file = {{"body_size", 100000}, {"ranges", true}};
  json capped = file, first_only = file, one = file;
  capped["range_cap"] = 1000;
  first_only["ranges_connections"] = {1};
  one["rate"] = 50000;
  one["one_connection"] = {{"status", 503}, {"body", "busy"}};
  TestServer server(json{{"routes", {{"/capped", capped}, {"/first", first_only}, {"/one", one}}}});

  // The order of the fetches in this test matters: the server numbers connections across its
  // routes, so this has to be the first fetch for /first to honour its range.
  Fetched first = fetch(server.url("/first"), {{"Range", "bytes=10-19"}});  // connection 1
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, TestServer::generated(10, 10));

  // Asks for 9500 bytes from offset 500. The cap of 1000 shortens that to 500-1499, and
  // Content-Range states the shortened span, not the one requested.
  Fetched short_answer = fetch(server.url("/capped"), {{"Range", "bytes=500-9999"}});
  EXPECT_EQ(short_answer.status, 206);
  EXPECT_EQ(header(short_answer, "content-range"), "bytes 500-1499/100000");
  EXPECT_EQ(short_answer.body, TestServer::generated(500, 1000));

  // The same request as on connection 1, now answered with the whole file and status 200, since
  // the route lists only connection 1.
  Fetched on_first = fetch(server.url("/first"), {{"Range", "bytes=10-19"}});  // connection 3
  EXPECT_EQ(on_first.status, 200);
  EXPECT_EQ(on_first.body.size(), 100000u);

  Fetched held;
  std::thread streaming([&] { held = fetch(server.url("/one")); });
  while (server.requests_for("/one").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Arrives while the thread above still holds the route's one connection, so it gets the
  // configured 503 and body instead of the range.
  Fetched refused = fetch(server.url("/one"), {{"Range", "bytes=0-9"}});
  streaming.join();
  EXPECT_EQ(held.body, TestServer::generated(0, 100000));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "busy");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server sees the close
  Fetched after = fetch(server.url("/one"), {{"Range", "bytes=0-9"}});
  EXPECT_EQ(after.status, 206);
}

// A "json" value is sent as the serialised body with a JSON content type, unless the route's own
// headers name another. The first body is parsed before comparing, so key order and spacing do not
// matter there; the second is compared as exact text.
TEST(FaultServer, JsonAnswers) {
  json routes;
  routes["/api"] = {{"json", {{"tag_name", "v1"}, {"assets", json::array()}}}};
  routes["/typed"] = {{"json", json::array({1})}, {"headers", {{"Content-Type", "text/plain"}}}};
  TestServer server(json{{"routes", routes}});
  Fetched api = fetch(server.url("/api"));
  EXPECT_EQ(json::parse(api.body), (json{{"tag_name", "v1"}, {"assets", json::array()}}));
  EXPECT_EQ(header(api, "content-type"), "application/json; charset=utf-8");
  Fetched typed = fetch(server.url("/typed"));
  EXPECT_EQ(typed.body, "[1]");
  EXPECT_EQ(header(typed, "content-type"), "text/plain");
}

// Two servers take part: the client talks to the proxy, which fetches from the origin. Checking
// both logs shows what each side received and what the proxy dropped on the way.
TEST(FaultServer, ForwardProxyLogsAndForwards) {
  TestServer origin(json{{"routes", {{"/f", {{"body_size", 100}, {"ranges", true}}}}}});
  TestServer proxy(json{{"forward_proxy", true}});
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  Fetched f = fetch(origin.url("/f"), {{"Range", "bytes=10-19"}, {"Proxy-Authorization", "Basic eA=="}}, via);
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.status, 206);
  EXPECT_EQ(header(f, "content-range"), "bytes 10-19/100");
  EXPECT_EQ(f.body, TestServer::generated(10, 10));
  Fetched missing = fetch("http://127.0.0.1:1/f", {}, via);  // nothing listens there
  // The proxy answers for an origin it cannot reach, so the client sees a 502 and not a failed
  // connection.
  EXPECT_EQ(missing.status, 502);

  auto logged = proxy.requests();
  ASSERT_EQ(logged.size(), 2u);
  // For plain http a client sends the proxy the absolute URL, so the proxy logs the full address
  // where the origin logs only /f.
  EXPECT_EQ(logged[0].path, origin.url("/f"));
  EXPECT_EQ(logged[0].header("proxy-authorization"), "Basic eA==");
  auto arrived = origin.requests();
  // Just one request arrived: the one answered with 502 was meant for another port.
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].path, "/f");
  EXPECT_EQ(arrived[0].header("range"), "bytes=10-19");
  EXPECT_EQ(arrived[0].header("proxy-authorization"), std::nullopt);  // hop-by-hop
}

}  // namespace
}  // namespace korvel
