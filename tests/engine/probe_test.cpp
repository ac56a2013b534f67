/*
 * Probes loopback servers and checks what is learned of a file before its transfer: size, range
 * support, validators, name, checksum and final address. A test describes its routes in JSON,
 * starts a TestServer with them, sends a request through the blocking probe() helper and compares
 * the result. Where the number or the headers of the requests matter, it then reads the server's
 * log, which is complete for that probe because the helper returns only when the probe is done.
 * Two tests run a table of ProbeCase, where a case and its route are tied by their index.
 */
#include "engine/probe.h"

#include <gtest/gtest.h>

#include <span>

#include "engine/checksum.h"
#include "support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::TestServer;

// The two dates lie a day apart, so a test can set Date later than Last-Modified or equal to it;
// that difference decides whether the date is kept as a validator.
constexpr const char* kLastModified = "Tue, 01 Jan 2019 00:00:00 GMT";
constexpr const char* kLaterDate = "Wed, 02 Jan 2019 00:00:00 GMT";

DownloadRequest request_for(std::string url) {
  DownloadRequest r = default_download_request();
  r.url = std::move(url);
  return r;
}

// Each call has a Runtime of its own and waits for the result, so the request passed by reference
// outlives the work done on it.
Result<ProbedDownload> probe(const DownloadRequest& request, EngineTiming timing = {}) {
  Runtime rt;
  return rt.block_on(probe_target(request, timing));
}

// One route of a table of probe answers, and what the probe makes of it.
struct ProbeCase {
  const char* name;
  json response;
  // Empty when the answer gives no usable length, which is not the same as 0, the size of an empty
  // file.
  std::optional<std::uint64_t> size;
  bool accept_ranges;
  std::size_t requests = 1;  // requests the probe made
  std::optional<char> first_byte = std::nullopt;  // the byte a one-byte answer carried
};

// A server answering case i at "/c{i}".
json routes_of(std::span<const ProbeCase> cases) {
  // Starts as an object, since a default json value is null and would stay null for an empty
  // table.
  json routes = json::object();
  for (std::size_t i = 0; i < cases.size(); ++i) routes["/c" + std::to_string(i)] = cases[i].response;
  return json{{"routes", routes}};
}

TEST(EngineProbe, HeaderMatrix) {
  const ProbeCase cases[] = {
      {"sized with ranges", {{"body_size", 1048576}, {"ranges", true}}, 1048576, true},
      {"plus sign", {{"body", "x"}, {"content_length", "+42"}}, 42, false},
      {"minus sign", {{"body", "x"}, {"content_length", "-42"}}, std::nullopt, false},
      {"empty length", {{"body", "x"}, {"content_length", ""}}, std::nullopt, false},
      {"overflow", {{"body", "x"}, {"content_length", "18446744073709551616"}}, std::nullopt, false},
      // The probe asks for the first byte: the total of the 206 is the size.
      {"chunked with ranges", {{"body", "abc"}, {"chunked", true}, {"ranges", true}}, 3, true},
      {"ranges none", {{"body", "abc"}, {"headers", {{"Accept-Ranges", "none"}}}}, 3, false},
      {"ranges upper case", {{"body", "abc"}, {"headers", {{"Accept-Ranges", "BYTES "}}}}, 3, true},
      {"ranges list", {{"body", "abc"}, {"headers", {{"Accept-Ranges", "bytes, none"}}}}, 3, false},
      {"non-ascii length", {{"body", "x"}, {"content_length", "4\u00b2"}}, std::nullopt, false},
  };
  TestServer server(routes_of(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto r = probe(request_for(server.url("/c" + std::to_string(i))));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->probe.size, c.size) << c.name;
    EXPECT_EQ(r->probe.accept_ranges, c.accept_ranges) << c.name;
    // Splitting a file takes both a known size and range support. "plus sign" has size 42 but no
    // ranges, so it is a single stream.
    EXPECT_EQ(r->probe.single_stream, !(c.size && c.accept_ranges)) << c.name;
    EXPECT_TRUE(r->probe.failed_uris.empty()) << c.name;
  }
}

TEST(EngineProbe, ValidatorsAndContentType) {
  TestServer server(json{
      {"routes",
       {{"/weak", {{"headers", {{"ETag", "W/\"v1\""}, {"Last-Modified", kLastModified}, {"Date", kLaterDate}}}}},
        {"/strong",
         {{"headers",
           {{"ETag", "\"v1\""}, {"Last-Modified", kLastModified}, {"Date", kLaterDate},
            {"Content-Type", "text/plain; charset=utf-8"}}}}},
        {"/same-date", {{"headers", {{"Last-Modified", kLastModified}, {"Date", kLastModified}}}}}}}});
  auto weak = probe(request_for(server.url("/weak")));
  ASSERT_TRUE(weak) << weak.error().text();
  // The dates here are the same as on /strong, where Last-Modified is kept, so it is the weak ETag
  // (the W/ prefix) that leaves the whole set empty, the date included.
  EXPECT_EQ(weak->probe.validators, Validators{});

  auto strong = probe(request_for(server.url("/strong")));
  ASSERT_TRUE(strong) << strong.error().text();
  EXPECT_EQ(strong->probe.validators.etag, "\"v1\"");
  // The host is kept beside the ETag, without scheme or port.
  EXPECT_EQ(strong->probe.validators.etag_host, "127.0.0.1");
  EXPECT_EQ(strong->probe.validators.last_modified, kLastModified);
  EXPECT_EQ(strong->probe.content_type, "text/plain; charset=utf-8");

  auto same = probe(request_for(server.url("/same-date")));
  ASSERT_TRUE(same) << same.error().text();
  // With Date equal to Last-Modified the file could change again within that same second and keep
  // its date, so the date can't prove the bytes are unchanged.
  EXPECT_EQ(same->probe.validators.last_modified, std::nullopt);
  EXPECT_EQ(same->probe.content_type, std::nullopt);
}

TEST(EngineProbe, FileNames) {
  TestServer server(json{
      {"routes",
       {{"/files/starred.bin", {{"headers", {{"Content-Disposition", "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"}}}}},
        {"/files/plain.bin", {{"headers", {{"Content-Disposition", "attachment; filename=\"a%20b.txt\""}}}}},
        {"/files/annual%20report.zip", {{"body", "z"}}},
        {"/dir/", {{"body", "d"}}},
        {"/moved", {{"redirect", "/files/final%20name.iso"}}},
        {"/files/final%20name.iso", {{"body", "f"}}}}}});
  // The extended form filename*= is percent-decoded as UTF-8, so %C3%A9 becomes one accented
  // letter, while the plain quoted filename keeps its %20 as it stands. Without the header the
  // last path segment is decoded and used; after a redirect that is the segment of the final
  // address. A path ending in a slash has an empty last segment and gives "download".
  const std::pair<const char*, const char*> cases[] = {
      {"/files/starred.bin", "r\u00e9sum\u00e9.pdf"},
      {"/files/plain.bin", "a%20b.txt"},
      {"/files/annual%20report.zip", "annual report.zip"},
      {"/dir/", "download"},
      {"/moved", "final name.iso"},
  };
  for (const auto& [path, name] : cases) {
    auto r = probe(request_for(server.url(path)));
    ASSERT_TRUE(r) << path << ": " << r.error().text();
    EXPECT_EQ(r->probe.suggested_name, name) << path;
  }
}

TEST(EngineProbe, DigestPrecedence) {
  // SHA-256 of "abc" in Base64, and an MD5 candidate that must lose to it.
  const std::string sha = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
  TestServer server(json{{"routes",
                          {{"/f", {{"body", "abc"},
                                   {"headers", {{"Digest", "md5=kAFQmDzST7DWlj99KOF/cg==, sha-256=" + sha}}}}}}}});
  auto advertised = probe(request_for(server.url("/f")));
  ASSERT_TRUE(advertised) << advertised.error().text();
  // The header lists md5 first, so the choice goes by algorithm and not by position.
  ASSERT_TRUE(advertised->probe.checksum.has_value());
  EXPECT_EQ(format_hash(*advertised->probe.checksum),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  DownloadRequest req = request_for(server.url("/f"));
  // A checksum given by the caller wins over the advertised one, even though it is an MD5 and the
  // server offers a SHA-256.
  req.expected_checksum = parse_checksum_spec("md5:900150983cd24fb0d6963f7d28e17f72");
  auto expected = probe(req);
  ASSERT_TRUE(expected) << expected.error().text();
  EXPECT_EQ(expected->probe.checksum, req.expected_checksum);
}

TEST(EngineProbe, MirrorFallbackAndFailureOrder) {
  std::string refused;
  {
    // The server lives only in this block. Once it is destroyed nothing listens on its port, and
    // the saved address gives a connection error.
    TestServer gone(json{{"routes", json::object()}});
    refused = gone.url("/x");
  }
  TestServer server(json{{"routes",
                          {{"/missing", {{"status", 404}}},
                           {"/error", {{"status", 500}}},
                           {"/slow", {{"delay_headers", 30}}},
                           {"/ok", {{"body", "fine"}}},
                           {"/to-ok", {{"redirect", "/ok"}}}}}});
  EngineTiming timing;
  // /slow holds its headers back for 30 seconds, so half a second makes it a timeout and keeps the
  // test short.
  timing.head_timeout = 500ms;

  DownloadRequest fallback = request_for(server.url("/missing"));
  fallback.mirrors = {server.url("/to-ok"), server.url("/error")};
  auto r = probe(fallback, timing);
  ASSERT_TRUE(r) << r.error().text();
  // Only the address that failed is listed. The redirecting mirror answered, so it is not among
  // the failures, and final_url names the place it led to.
  EXPECT_EQ(r->probe.failed_uris, std::vector<std::string>{server.url("/missing")});
  EXPECT_EQ(r->probe.final_url, server.url("/ok"));
  // The mirror list comes back whole, with the one never asked still in it, so it remains
  // available after the probe.
  EXPECT_EQ(r->request.mirrors, fallback.mirrors);
  EXPECT_EQ(server.requests_for("/error").size(), 0u);  // not tried after an answer

  // Three different failures in a row: status 500, a timeout, a refused connection. The error
  // returned is that of the last address tried, here the connection error; the search text leaves
  // out the first letter so that either case matches.
  DownloadRequest forward = request_for(server.url("/error"));
  forward.mirrors = {server.url("/slow"), refused};
  auto f = probe(forward, timing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), OutcomeKind::Failure);
  EXPECT_NE(f.error().message().find("onnect"), std::string::npos) << f.error().message();

  // The same failures in the opposite order now end with the 500, which shows that the position
  // decides which error is reported and not its kind.
  DownloadRequest reverse = request_for(refused);
  reverse.mirrors = {server.url("/slow"), server.url("/error")};
  auto b = probe(reverse, timing);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "unexpected HTTP status 500");
}

TEST(EngineProbe, HeadDeadlineAndHugeBodies) {
  TestServer server(json{{"routes",
                          {{"/silent", {{"delay_headers", 30}}},
                           {"/huge", {{"body_size", 50'000'000'000LL}, {"ranges", true}}},
                           {"/not-modified", {{"status", 304}}},
                           {"/partial", {{"status", 206}, {"body", "0123456789"}}}}}});
  EngineTiming timing;
  timing.head_timeout = 300ms;
  auto silent = probe(request_for(server.url("/silent")), timing);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "timed out");

  // The body would be 50 GB. Finishing within 10 seconds shows that the probe settles the size
  // from the head without reading the file.
  auto start = std::chrono::steady_clock::now();
  auto huge = probe(request_for(server.url("/huge")));
  ASSERT_TRUE(huge) << huge.error().text();
  EXPECT_EQ(huge->probe.size, 50'000'000'000ull);
  EXPECT_FALSE(huge->probe.single_stream);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  auto not_modified = probe(request_for(server.url("/not-modified")));
  ASSERT_FALSE(not_modified);
  // A 304 carries no file, so it counts as a failed address and not as a success with an unknown
  // size.
  EXPECT_EQ(not_modified.error().message(), "unexpected HTTP status 304");

  // This route answers 206 without a Content-Range even to a plain GET; the probe accepts it and
  // takes the length of the 10-byte body as the size.
  auto partial = probe(request_for(server.url("/partial")));
  ASSERT_TRUE(partial) << partial.error().text();
  EXPECT_EQ(partial->probe.size, 10u);
}

// The probe asks for the first byte so that a server serving ranges sends one
// byte, not the whole file, and keeps the connection; the byte is kept for the
// transfer. An answer that does not say all the plain GET would is asked again
// the plain way, and then no byte is kept.
TEST(EngineProbe, FirstByteAnswerOrThePlainGet) {
  // The fifth value is the number of requests: 1 when the first answer is enough, 2 when the plain
  // GET must follow. A server without ranges sends its whole answer to the first request, so one
  // is enough, but no byte is kept. An empty file has no first byte, hence the 416 and the second
  // request. "bytes 1-1/3" describes the second byte, not the one asked for, so it is refused
  // although its total is right.
  const ProbeCase cases[] = {
      {"ranged", {{"body_size", 300000}, {"ranges", true}}, 300000, true, 1, '\0'},
      {"ranged text", {{"body", "xyz"}, {"ranges", true}}, 3, true, 1, 'x'},
      {"no ranges", {{"body_size", 300000}}, 300000, false, 1},
      {"empty file (416)", {{"body", ""}, {"ranges", true}}, 0, true, 2},
      {"206 without Content-Range", {{"status", 206}, {"body", "0123456789"}}, 10, false, 2},
      {"other first byte", {{"body", "abc"}, {"ranges", true}, {"content_range", "bytes 1-1/3"}}, 3, true, 2},
      {"digest of the part", {{"body", "abc"}, {"ranges", true},
                              {"headers", {{"Content-MD5", "kAFQmDzST7DWlj99KOF/cg=="}}}}, 3, true, 2},
      // A 206 whose head states more than its one byte: libcurl would wait
      // for bytes that never come.
      {"206 stating 3 bytes", {{"body", "abc"}, {"ranges", true}, {"content_length", "3"},
                               {"plain_get", {{"body", "abc"}, {"headers", {{"Accept-Ranges", "bytes"}}}}}},
       3, true, 2},
      {"two equal lengths", {{"body", "abc"}, {"ranges", true}, {"also_headers", json::array({{"Content-Length", "3"}})}},
       3, true, 2},
  };
  TestServer server(routes_of(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string path = "/c" + std::to_string(i);
    auto r = probe(request_for(server.url(path)));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->probe.size, c.size) << c.name;
    EXPECT_EQ(r->probe.accept_ranges, c.accept_ranges) << c.name;
    EXPECT_EQ(r->probe.single_stream, !(c.size && c.accept_ranges)) << c.name;
    // In the cases with two requests the expected byte is empty: one taken from a refused answer
    // must not reach the transfer.
    EXPECT_EQ(r->probe.first_byte, c.first_byte) << c.name;
    const auto seen = server.requests_for(path);
    // An ASSERT, because the lines below index into the log and would read past its end if a
    // request were absent.
    ASSERT_EQ(seen.size(), c.requests) << c.name;
    EXPECT_EQ(seen[0].header("range"), "bytes=0-0") << c.name;
    if (c.requests == 2) {
      EXPECT_EQ(seen[1].header("range"), std::nullopt) << c.name;
    }
  }
  // The digest of a partial answer is not the file's: the plain answer's is.
  auto digest = probe(request_for(server.url("/c6")));
  ASSERT_TRUE(digest && digest->probe.checksum) << "digest";
  EXPECT_EQ(format_hash(*digest->probe.checksum), "md5:900150983cd24fb0d6963f7d28e17f72");
}

// An answer whose Content-Length headers state two different lengths has no
// body length any client can trust: its URI fails at once, naming the fault,
// and the next mirror is asked.
TEST(EngineProbe, TwoDifferentLengthsFailTheUriAtOnce) {
  // The added length of 5 disagrees with the real one in either form of the answer, 1 byte for the
  // range and 300000 for the plain GET.
  const json two_lengths = {{"body_size", 300000}, {"ranges", true},
                            {"also_headers", json::array({{"Content-Length", "5"}})}};
  TestServer server(json{{"routes", {{"/two", two_lengths}, {"/ok", {{"body", "abc"}, {"ranges", true}}}}}});
  auto start = std::chrono::steady_clock::now();
  auto alone = probe(request_for(server.url("/two")));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind(), OutcomeKind::Failure);
  EXPECT_NE(alone.error().message().find("Content-Length"), std::string::npos) << alone.error().message();
  // The time limit is part of the check: a client waiting for bytes that one of the two lengths
  // promises would hang until some timeout instead of failing at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  DownloadRequest with_mirror = request_for(server.url("/two"));
  with_mirror.mirrors = {server.url("/ok")};
  start = std::chrono::steady_clock::now();
  auto r = probe(with_mirror);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->probe.final_url, server.url("/ok"));
  EXPECT_EQ(r->probe.size, 3u);
  // The rejected address is recorded as failed, like one with an error status, while size and
  // final address come from the mirror alone.
  EXPECT_EQ(r->probe.failed_uris, std::vector<std::string>{server.url("/two")});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// A server whose ranged answer states one total and whose plain answer
// another length (a 206 for the first byte the probe cannot take, for the
// digest of the part it carries, and a GET without Range stating a byte
// less) has no one file: the URI fails at once naming both lengths, never a
// transfer of either length.
TEST(EngineProbe, ARangedTotalAndAPlainLengthThatDifferFailTheUri) {
  // plain_get replaces the answer to a GET without Range, which lets one route state 300000 in its
  // ranged total and 299999 in its plain length. The Content-MD5 is what makes the probe send that
  // second request.
  const json ranges = {{"body_size", 300000}, {"ranges", true}, {"plain_get", {{"body_size", 299999}}},
                       {"headers", {{"Content-MD5", "kAFQmDzST7DWlj99KOF/cg=="}}}};
  TestServer server(json{{"routes", {{"/f", ranges}}}});
  auto r = probe(request_for(server.url("/f")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
  EXPECT_EQ(r.error().message(), "answers state two lengths of the file: 300000 and 299999 bytes");
  // One ranged and one plain request, and no further try once the two lengths disagree.
  EXPECT_EQ(server.requests_for("/f").size(), 2u);
}

TEST(EngineProbe, EleventhRedirectFails) {
  json routes = json::object();
  // Each route leads to the next, /r0 to /r1 and so on up to /r10 to /r11. Starting at /r1 takes
  // exactly 10 redirects, the most allowed; starting at /r0 takes 11 and fails.
  for (int i = 0; i < 11; ++i) routes["/r" + std::to_string(i)] = {{"redirect", "/r" + std::to_string(i + 1)}};
  routes["/r11"] = {{"body", "end"}};
  TestServer server(json{{"routes", routes}});
  auto ten = probe(request_for(server.url("/r1")));
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->probe.final_url, server.url("/r11"));
  auto eleven = probe(request_for(server.url("/r0")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "Maximum (10) redirects followed");
}

TEST(EngineProbe, RequestHeadersCookiesAndCredentials) {
  TestServer mirror(json{{"routes", {{"/m", {{"body", "m"}}}}}});
  TestServer server(json{{"routes", {{"/gone", {{"status", 404}}}, {"/f", {{"body", "f"}}}}}});
  DownloadRequest req = request_for(server.url("/gone"));
  req.headers.append("authorization", "Bearer secret");
  // A range set by the caller would clash with the probe's own, so it must be dropped from both
  // requests.
  req.headers.append("range", "bytes=0-1");
  req.headers.append("x-extra", "1");
  req.cookies = "session=abc";
  req.cookie_hosts = {"127.0.0.1"};
  // The mirror has the same host and differs only in its port, so cookie_hosts matches it and the
  // origin alone must hold the secrets back.
  req.mirrors = {mirror.url("/m")};
  auto r = probe(req);
  ASSERT_TRUE(r) << r.error().text();
  auto first = server.requests_for("/gone");
  ASSERT_EQ(first.size(), 2u);  // the first byte, then, failed, the plain GET
  for (const auto& seen : first) {
    EXPECT_EQ(seen.header("authorization"), "Bearer secret");
    EXPECT_EQ(seen.header("cookie"), "session=abc");
    EXPECT_EQ(seen.header("user-agent"), std::nullopt);
    EXPECT_EQ(seen.header("accept-encoding"), "identity");  // the file's own bytes, never a coding of them
  }
  EXPECT_EQ(first[0].header("range"), "bytes=0-0");  // never the caller's range
  EXPECT_EQ(first[1].header("range"), std::nullopt);
  auto other = mirror.requests_for("/m");
  ASSERT_EQ(other.size(), 1u);  // another port: another origin
  EXPECT_EQ(other[0].header("authorization"), std::nullopt);
  EXPECT_EQ(other[0].header("cookie"), std::nullopt);  // the same host, but not the origin
  // An ordinary header still goes to the other origin; only the credentials and the cookie are
  // withheld.
  EXPECT_EQ(other[0].header("x-extra"), "1");

  // A host differing only in letter case is the same origin.
  DownloadRequest cased = request_for("http://localhost:" + std::to_string(server.port()) + "/gone");
  cased.headers.append("authorization", "Bearer secret");
  cased.mirrors = {"http://LOCALHOST:" + std::to_string(server.port()) + "/f"};
  // A line feed would end the header line and start another, so the cookie is left out altogether
  // while the request itself goes on.
  cased.cookies = "bad\ncookie";
  cased.cookie_hosts = {"localhost"};
  auto c = probe(cased);
  ASSERT_TRUE(c) << c.error().text();
  auto seen = server.requests_for("/f");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(seen[0].header("cookie"), std::nullopt);
}

// A caller that downloads from where a redirect led names the origin the user
// gave: only that origin receives the credentials and the cookie.
TEST(EngineProbe, CredentialsGoOnlyToTheNamedOrigin) {
  TestServer typed(json{{"routes", {{"/f", {{"body", "typed"}}}}}});
  TestServer landed(json{{"routes", {{"/f", {{"body", "landed"}}}}}});
  for (bool same : {false, true}) {
    TestServer& target = same ? typed : landed;
    DownloadRequest req = request_for(target.url("/f"));
    // The path /start differs from the /f requested, which shows that the comparison looks at the
    // origin and not at the whole address.
    req.credentials_url = typed.url("/start");
    req.headers.append("authorization", "Bearer secret");
    req.cookies = "session=abc";
    req.cookie_hosts = {"127.0.0.1"};
    auto r = probe(req);
    ASSERT_TRUE(r) << r.error().text();
    auto seen = target.requests_for("/f");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), same ? std::optional<std::string>("Bearer secret") : std::nullopt);
    EXPECT_EQ(seen[0].header("cookie"), same ? std::optional<std::string>("session=abc") : std::nullopt);
  }
}

TEST(EngineProbe, ClientFailuresComeFirst) {
  DownloadRequest req = request_for("http://127.0.0.1:1/never");
  // An ftp address can't serve as a proxy here, so the probe ends with an ordinary Failure result.
  req.proxy = "ftp://proxy.invalid";
  auto r = probe(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
  DownloadRequest no_host = request_for("not a url");
  auto n = probe(no_host);
  ASSERT_FALSE(n);
  // Only the presence of a message is checked, not its wording: an address with no scheme or host
  // must still give the user some explanation.
  EXPECT_FALSE(n.error().message().empty());
}

}  // namespace
}  // namespace korvel
