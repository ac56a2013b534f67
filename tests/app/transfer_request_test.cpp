#include "app/transfer_request.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/checksum.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

Cli base_cli() {
  Cli cli;
  cli.targets = {"http://127.0.0.1/x"};
  return cli;
}

Result<DownloadRequest> build(const Cli& cli, std::string url = "http://127.0.0.1:8080/a/b.bin",
                              std::filesystem::path dest = "out/b.bin") {
  return build_download_request(url, download_options(cli), dest, TransferOptions{});
}

std::string error_text(const Result<DownloadRequest>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error().text();
}

TEST(TransferRequest, ValidationMessages) {
  const struct {
    const char* name;
    std::function<void(Cli&)> set;
    const char* message;
  } cases[] = {
      {"empty rate", [](Cli& c) { c.limit_rate = ""; }, "Empty rate string"},
      {"blank rate", [](Cli& c) { c.limit_rate = "   "; }, "Empty rate string"},
      {"bad rate", [](Cli& c) { c.limit_rate = "fast"; }, "Unparseable rate specification: 'fast'"},
      {"bad checksum", [](Cli& c) { c.checksum = "sha256:xyz"; },
       "invalid checksum \"sha256:xyz\": expected [algo:]<hex>"},
      {"no colon", [](Cli& c) { c.headers = {"X-Token abc"}; },
       "invalid --header \"X-Token abc\": expected 'Name: Value'"},
      {"empty name", [](Cli& c) { c.headers = {"X-A: 1", " : v"}; },
       "invalid --header \" : v\": empty header name"},
      {"quoted entry", [](Cli& c) { c.headers = {"a\"b\\\t"}; },
       "invalid --header \"a\\\"b\\\\\\t\": expected 'Name: Value'"},
  };
  for (const auto& c : cases) {
    Cli cli = base_cli();
    c.set(cli);
    auto r = build(cli);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), OutcomeKind::Usage) << c.name;
    EXPECT_EQ(r.error().text(), c.message) << c.name;
  }
}

TEST(TransferRequest, InvalidUrlIsQuotedWithTheParsersReason) {
  const std::string text = error_text(build(base_cli(), "not a url"));
  EXPECT_EQ(text.rfind("invalid download URL \"not a url\": ", 0), 0u) << text;
  EXPECT_EQ(error_text(build(base_cli(), "relative/path")),
            "invalid download URL \"relative/path\": relative URL without a base");
}

TEST(TransferRequest, RateLimits) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"off", std::nullopt},   {"0", std::nullopt},
      {"1000", 1000},               {"2KBps", 2048},         {"99999999999TBps", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    auto r = rate_limit_from_option(c.text);
    ASSERT_TRUE(r.ok()) << c.text.value_or("<none>");
    EXPECT_EQ(*r, c.limit) << c.text.value_or("<none>");
  }
}

TEST(TransferRequest, HeadersAndCookies) {
  Cli cli = base_cli();
  cli.headers = {"X-A:1", "  X-A :  2  ", "Accept: */*", "COOKIE: from-header", "x-empty:"};
  auto r = build(cli);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->headers.all("x-a"), std::vector<std::string_view>{"2"});
  EXPECT_EQ(r->headers.first("accept"), "*/*");
  EXPECT_FALSE(r->headers.contains("cookie"));
  EXPECT_EQ(r->cookies, "from-header");
  EXPECT_EQ(r->cookie_hosts, std::vector<std::string>{"127.0.0.1"});

  cli.cookies = "  session=1 ";
  r = build(cli);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cookies, "session=1");

  cli.cookies = "   ";  // a blank --cookies keeps the header's value
  r = build(cli);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cookies, "from-header");

  Cli plain = base_cli();
  r = build(plain);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->cookies.has_value());
  EXPECT_TRUE(r->cookie_hosts.empty());
  EXPECT_TRUE(r->headers.empty());
}

// The probe led from the typed target to another URL: the engine fetches that
// URL, but the credentials belong to the typed target's origin.
TEST(TransferRequest, CredentialsBelongToTheTypedTarget) {
  Cli cli = base_cli();
  cli.cookies = "sid=1";
  auto r = build_download_request("http://localhost:9000/f.bin", download_options(cli), "f.bin", TransferOptions{},
                                  "http://typed.example:8080/start");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->url, "http://localhost:9000/f.bin");
  EXPECT_EQ(credentials_origin_url(*r), "http://typed.example:8080/start");
  EXPECT_EQ(r->cookie_hosts, std::vector<std::string>{"typed.example"});

  // Without a typed URL of its own the fetched URL is the origin.
  r = build_download_request("http://localhost:9000/f.bin", download_options(cli), "f.bin", TransferOptions{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(credentials_origin_url(*r), "http://localhost:9000/f.bin");
  EXPECT_EQ(r->cookie_hosts, std::vector<std::string>{"localhost"});

  // A typed text that is no URL names no origin: credentials go nowhere.
  r = build_download_request("http://localhost:9000/f.bin", download_options(cli), "f.bin", TransferOptions{}, "not a url");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(credentials_origin_url(*r), "not a url");
  EXPECT_TRUE(r->cookie_hosts.empty());
}

TEST(TransferRequest, FieldsFromTheCommandLine) {
  Cli cli = base_cli();
  cli.mirrors = {"not a url", "http://127.0.0.1:9/m.bin"};
  cli.proxy = "http://127.0.0.1:3128";
  cli.doh_endpoint = "https://127.0.0.1/dns-query";
  cli.checksum = "sha256=" + std::string(64, 'a');
  TransferOptions options;
  options.host = "127.0.0.1";
  auto r = build_download_request("http://127.0.0.1:8080/b.bin", download_options(cli), "d/b.bin", options);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->url, "http://127.0.0.1:8080/b.bin");
  EXPECT_EQ(r->mirrors, std::vector<std::string>{"http://127.0.0.1:9/m.bin"});
  EXPECT_EQ(r->proxy, cli.proxy);
  EXPECT_EQ(r->doh_endpoint, cli.doh_endpoint);
  EXPECT_EQ(r->expected_checksum, parse_checksum_spec(*cli.checksum));
  EXPECT_EQ(r->transfer_options, options);
  EXPECT_EQ(r->dest, std::filesystem::path("d/b.bin"));
  EXPECT_FALSE(r->resume);
  EXPECT_FALSE(r->ip_family.has_value());
  EXPECT_FALSE(r->http3);
  EXPECT_EQ(r->min_split, kDefaultMinSplit);

  const std::pair<std::int64_t, std::uint32_t> conns[] = {{0, 1}, {-5, 1}, {99, 16}, {7, 7}};
  for (auto [given, used] : conns) {
    cli.connections = given;
    EXPECT_EQ(build(cli)->connections, used) << given;
  }
}

TEST(TransferRequest, ResumeNeedsBothFiles) {
  test::TempDir dir;
  const auto dest = dir / "f.bin";
  EXPECT_FALSE(resume_files_present(dest));
  test::write_file(part_file_path(dest), "xx");
  EXPECT_FALSE(resume_files_present(dest));  // part file alone
  std::filesystem::remove(part_file_path(dest));
  test::write_file(resume_state_path(dest), "{}");
  EXPECT_FALSE(resume_files_present(dest));  // state file alone
  test::write_file(part_file_path(dest), "xx");
  EXPECT_TRUE(resume_files_present(dest));
  auto r = build(base_cli(), "http://127.0.0.1/f.bin", dest);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->resume);
}

}  // namespace
}  // namespace korvel
