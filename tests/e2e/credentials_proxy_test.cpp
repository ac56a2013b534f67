// The download road's credentials and proxies through the korvel binary,
// against loopback servers: the --header and --cookies credentials stay with
// the origin the user typed across redirects, a URL password is masked in every
// line and in the history, and one proxy rule (--proxy, or the environment with
// NO_PROXY) serves the header probe and every engine request alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run_korvel.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace korvel::test {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kSize = 300 * 1024;

// A ranged file with a file content type, so that the header probe makes it a
// direct target whatever its path.
json file_route() {
  return {{"body_size", kSize}, {"ranges", true}, {"headers", {{"Content-Type", "application/octet-stream"}}}};
}

// The header probe sends the fixed browser User-Agent; the engine sends none.
bool from_header_probe(const LoggedRequest& r) {
  return r.header("user-agent").value_or("").starts_with("Mozilla/");
}

class DownloadRoadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    write_file(home() / "config.json", R"({"isp": "TestNet"})" "\n");
  }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path out() const { return dir_.path() / "out"; }

  // A run with a private home and no proxy setting but the ones given.
  RunResult korvel(const Strings& args, const std::map<std::string, std::string>& proxy_env = {}) const {
    RunOptions o;
    o.env = {{"KORVEL_HOME", home().string()}, {"HOME", home().string()},
             {"KORVEL_MEDIA_WORKER", (home() / "no-media-worker").string()}};
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      o.env[name] = std::nullopt;
    }
    for (const auto& [name, value] : proxy_env) o.env[name] = value;
    o.cwd = dir_.path().string();
    return run_korvel(args, o);
  }

  static std::vector<json> records(const RunResult& r) {
    std::vector<json> v;
    std::size_t start = 0;
    while (start < r.out.size()) {
      const std::size_t nl = r.out.find('\n', start);
      if (nl == std::string::npos) break;
      v.push_back(json::parse(r.out.substr(start, nl - start), nullptr, false));
      start = nl + 1;
    }
    return v;
  }
  static const json& last_result(const std::vector<json>& recs) {
    static const json none;
    for (auto it = recs.rbegin(); it != recs.rend(); ++it)
      if (it->is_object() && it->value("event", "") == "result") return *it;
    return none;
  }
  std::string downloaded(const std::string& name) const { return read_file(out() / name); }

  TempDir dir_;
};

// --- credentials across redirects ------------------------------------------------

TEST_F(DownloadRoadE2E, CrossOriginRedirectReceivesNeitherHeaderNorCookie) {
  // A different port is a different origin, even on the same address.
  TestServer other(json{{"routes", {{"/f", file_route()}}}});
  TestServer origin(json{{"routes", {{"/redir", {{"redirect", other.url("/f")}}}}}});
  RunResult run = korvel({"--json", "--connections", "4", "--header", "Authorization: Bearer X1",
                          "--cookies", "sid=Y1", "--output", out().string(), origin.url("/redir")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto recs = records(run);
  EXPECT_EQ(recs.front()["clean_url"], other.url("/f"));  // downloaded from where the redirect led
  EXPECT_EQ(last_result(recs)["success"], true) << run.out;
  EXPECT_EQ(downloaded("f"), TestServer::generated(0, kSize));

  const auto seen = other.requests();
  ASSERT_GT(seen.size(), 1u);  // header probe, engine probe and segments
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("authorization"), std::nullopt) << r.method << " " << r.path;
    EXPECT_EQ(r.header("cookie"), std::nullopt) << r.method << " " << r.path;
  }
}

TEST_F(DownloadRoadE2E, SameOriginRedirectKeepsHeaderAndCookieForEveryEngineRequest) {
  TestServer origin(json{{"routes", {{"/redir", {{"redirect", "/f"}}}, {"/f", file_route()}}}});
  RunResult run = korvel({"--json", "--connections", "4", "--header", "Authorization: Bearer X2",
                          "--cookies", "sid=Y2", "--output", out().string(), origin.url("/redir")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(downloaded("f"), TestServer::generated(0, kSize));

  std::size_t engine_requests = 0;
  for (const auto& r : origin.requests()) {
    const std::string what = r.method + " " + r.path;
    if (from_header_probe(r)) {
      EXPECT_EQ(r.header("authorization"), std::nullopt) << what;
      EXPECT_EQ(r.header("cookie"), std::nullopt) << what;
      continue;
    }
    ++engine_requests;
    EXPECT_EQ(r.header("authorization"), "Bearer X2") << what;
    EXPECT_EQ(r.header("cookie"), "sid=Y2") << what;
  }
  EXPECT_GT(engine_requests, 1u);
}

// --- URL passwords ---------------------------------------------------------------

TEST_F(DownloadRoadE2E, UrlPasswordIsMaskedInEveryLineAndTheHistoryRow) {
  TestServer server(json{{"routes", {{"/f.zip", file_route()}}}});
  const std::string url = "http://alice:pw9137@127.0.0.1:" + std::to_string(server.port()) + "/f.zip";
  const std::string shown = "http://alice:***@127.0.0.1:" + std::to_string(server.port()) + "/f.zip";

  RunResult json_run = korvel({"--json", "--output", out().string(), url});
  ASSERT_EQ(json_run.status, 0) << json_run.out << json_run.err;
  auto recs = records(json_run);
  EXPECT_EQ(recs.front()["event"], "target_classified");
  EXPECT_EQ(recs.front()["target"], shown);
  EXPECT_EQ(recs.front()["clean_url"], shown);
  EXPECT_EQ(last_result(recs)["target"], shown);
  // The server still gets the user information the URL carries.
  EXPECT_TRUE(server.requests().back().header("authorization").has_value());

  RunResult text_run = korvel({"--output", (out() / "text").string(), url});
  ASSERT_EQ(text_run.status, 0) << text_run.out << text_run.err;
  EXPECT_NE(text_run.out.find("target: " + shown + " (direct)\n"), std::string::npos) << text_run.out;

  RunResult info = korvel({"--json", "info", url});
  RunResult info_text = korvel({"info", url});
  EXPECT_EQ(info_text.out, "target: " + shown + " (direct)\ninfo\n");
  auto info_recs = records(info);
  ASSERT_EQ(info_recs.size(), 2u) << info.out;
  EXPECT_EQ(info_recs[1]["target"], shown);
  EXPECT_EQ(info_recs[1]["properties"]["Resolved URL"], shown);

  RunResult history = korvel({"--json", "history"});
  auto rows = records(history);
  ASSERT_EQ(rows.size(), 1u) << history.out;
  ASSERT_EQ(rows[0]["entries"].size(), 2u) << history.out;
  for (const auto& entry : rows[0]["entries"]) EXPECT_EQ(entry["target"], shown);

  // A message that quotes the URL masks it as well.
  RunResult refused = korvel({"--json", "http://alice:pw9137@bad host/f.zip"});
  EXPECT_EQ(refused.status, 2);
  const auto refusal = records(refused);
  ASSERT_FALSE(refusal.empty()) << refused.out;
  EXPECT_TRUE(refusal.back().value("message", "").starts_with(
      R"(invalid download URL "http://alice:***@bad host/f.zip": )"))
      << refused.out;
  for (const RunResult* r : {&json_run, &text_run, &info, &info_text, &history, &refused}) {
    EXPECT_EQ(r->out.find("pw9137"), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find("pw9137"), std::string::npos) << r->err;
  }
}

TEST_F(DownloadRoadE2E, QueueRecordsMaskTheUrlPassword) {
  const std::string url = "https://bob:qpw5521@q.invalid/a.iso";
  const std::string shown = "https://bob:***@q.invalid/a.iso";
  RunResult added = korvel({"--json", "queue", "add", url});
  RunResult listed = korvel({"--json", "queue", "list"});
  RunResult started = korvel({"--json", "queue", "run"});
  EXPECT_EQ(records(added).at(0)["target"], shown);
  EXPECT_EQ(records(listed).at(0)["jobs"].at(0)["target"], shown);
  EXPECT_EQ(records(started).at(0)["target"], shown);
  for (const RunResult* r : {&added, &listed, &started}) {
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out.find("qpw5521"), std::string::npos) << r->out;
  }
}

TEST_F(DownloadRoadE2E, OtherCommandsEchoTheUrlWithItsPasswordMasked) {
  TestServer server(json{{"routes", {{"/ok", {{"ranges", true}, {"body", "x"}}}}}});
  const std::string port = std::to_string(server.port());
  RunResult probe = korvel({"--json", "netprobe", "http://dave:npw7@127.0.0.1:" + port + "/ok"});
  ASSERT_EQ(records(probe).size(), 1u) << probe.out;
  EXPECT_EQ(records(probe)[0]["url"], "http://dave:***@127.0.0.1:" + port + "/ok");
  EXPECT_EQ(records(probe)[0]["verdict"], "pass");
  RunResult bench = korvel({"--json", "bench", "http://dave:npw7@127.0.0.1:9/x"});
  ASSERT_EQ(records(bench).size(), 1u) << bench.out;
  EXPECT_EQ(records(bench)[0]["url"], "http://dave:***@127.0.0.1:9/x");
  RunResult resume = korvel({"resume", "http://dave:npw7@h/a", "b"});
  EXPECT_EQ(resume.out, "result: success \u2014 http://dave:***@h/a,b\n");
  for (const RunResult* r : {&probe, &bench, &resume}) EXPECT_EQ(r->out.find("npw7"), std::string::npos);
}

// --- one proxy rule --------------------------------------------------------------

struct ProxyCase {
  const char* name;
  bool explicit_proxy;                        // --proxy 127.0.0.1:<proxy port>
  std::map<std::string, std::string> env;     // "{proxy}" stands for 127.0.0.1:<proxy port>
  bool through_proxy;                         // every request goes through it, else none does
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyRule : public DownloadRoadE2E, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyRule, HeaderProbeAndEngineFollowTheSameRule) {
  const ProxyCase& c = GetParam();
  TestServer proxy(json{{"forward_proxy", true}});
  TestServer origin(json{{"routes", {{"/f", file_route()}}}});
  const std::string via = "127.0.0.1:" + std::to_string(proxy.port());
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : c.env) env[name] = value == "{proxy}" ? via : value;
  Strings args = {"--json", "--connections", "4", "--output", out().string()};
  if (c.explicit_proxy) args.insert(args.end(), {"--proxy", via});
  args.push_back(origin.url("/f"));

  RunResult run = korvel(args, env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(downloaded("f"), TestServer::generated(0, kSize));
  const auto at_origin = origin.requests();
  const auto at_proxy = proxy.requests();
  ASSERT_GT(at_origin.size(), 1u);
  EXPECT_TRUE(std::any_of(at_origin.begin(), at_origin.end(), from_header_probe));
  if (c.through_proxy) {
    ASSERT_EQ(at_proxy.size(), at_origin.size());
    for (const auto& r : at_proxy) EXPECT_EQ(r.path, origin.url("/f")) << r.method;
  } else {
    EXPECT_TRUE(at_proxy.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyRule,
    ::testing::Values(
        ProxyCase{"ExplicitProxyIgnoresNoProxy", true,
                  {{"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}}, true},
        ProxyCase{"UpperCaseHttpProxyAlone", false, {{"HTTP_PROXY", "{proxy}"}}, true},
        ProxyCase{"NoProxyNamesTheHost", false,
                  {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadRoadE2E, UnusableProxyEndsTheCommandBeforeTheFirstTarget) {
  TestServer server(json{{"routes", {{"/f", file_route()}}}});
  const struct {
    const char* name;
    Strings args;
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      {"host with a blank", {"--proxy", "bad host:8080", server.url("/f")}, {},
       "Invalid proxy bad host:8080: relative URL without a base"},
      {"unsupported scheme", {"--proxy", "ftp://alice:s3cret@host:21", server.url("/f")}, {},
       "Invalid proxy ftp://alice:***@host:21: unsupported proxy scheme ftp"},
      {"from the environment, media target", {"ytsearch1:cats"}, {{"ALL_PROXY", "ftp://carol:s3cret@p:21"}},
       "Invalid proxy ftp://carol:***@p:21: unsupported proxy scheme ftp"},
  };
  for (const auto& c : cases) {
    Strings json_args = {"--json"};
    json_args.insert(json_args.end(), c.args.begin(), c.args.end());
    RunResult j = korvel(json_args, c.env);
    EXPECT_EQ(j.status, 2) << c.name << ": " << j.out << j.err;
    auto recs = records(j);
    ASSERT_EQ(recs.size(), 1u) << c.name << ": " << j.out;
    EXPECT_EQ(recs[0]["event"], "error") << c.name;
    EXPECT_EQ(recs[0]["message"], c.message) << c.name;

    RunResult t = korvel(c.args, c.env);
    EXPECT_EQ(t.status, 2) << c.name;
    for (const RunResult* r : {&j, &t}) {
      EXPECT_EQ(r->out.find("s3cret"), std::string::npos) << c.name << ": " << r->out;
      EXPECT_EQ(r->err.find("s3cret"), std::string::npos) << c.name << ": " << r->err;
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace korvel::test
