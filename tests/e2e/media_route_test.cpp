// The media route through the korvel binary, with the fake media worker.
#include <fstream>
#include <sstream>

#include "download_harness.h"
#include "support/test_server.h"

namespace korvel::test {
namespace {

using nlohmann::json;

const std::string kFake = std::string(KORVEL_TEST_SOURCE_DIR) + "/media/fake_reelgrab.py";

const json kVersions = {{"worker_version", "1"},
                        {"yt_dlp_version", "2"},
                        {"mutagen_version", "3"},
                        {"ffmpeg_version", "4"}};

json result(json data) {
  return {{"frame", {{"frame", "result"}, {"ok", true}, {"versions", kVersions}, {"data", data}}}};
}
json error(const std::string& kind, const std::string& message) {
  return {{"frame",
           {{"frame", "error"}, {"error", {{"kind", kind}, {"message", message}}},
            {"versions", kVersions}}}};
}

class MediaRouteE2E : public ::testing::Test {
 protected:
  MediaRouteE2E() { env_.media_worker = kFake; }
  KorvelRun run(const json& script, const std::vector<std::string>& args) {
    ScopedEnv s("FAKE_WORKER_SCRIPT", script.dump());
    return env_.run(args);
  }
  std::vector<json> requests() {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      out.push_back(json::parse(json::parse(line)["line"].get<std::string>()));
    }
    return out;
  }
  KorvelEnv env_;
  std::string log_ = (env_.home() / "worker.log").string();
  ScopedEnv log_env_{"FAKE_WORKER_LOG", log_};
};

TEST_F(MediaRouteE2E, ClaimedSearchIsSavedByTheWorker) {
  const auto out_dir = env_.work() / "media";
  auto r = run({{"claims", {result({{"claims", true}})}},
                {"download_managed",
                 {result({{"filename", "a.m4a"}, {"paths", {"/m/a.m4a", "/m/b.m4a"}}})}}},
               {"--output", "media", "some words"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "target: some words (search)\nsaved: /m/a.m4a\n");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["op"], "claims");
  EXPECT_EQ(reqs[1]["op"], "download_managed");
  for (const auto& req : reqs) {
    EXPECT_EQ(req["target"], "some words");
    EXPECT_EQ(req["out_dir"], out_dir.string());
    EXPECT_EQ(req["request_id"].get<std::string>().size(), 36u);
  }
  EXPECT_NE(reqs[0]["request_id"], reqs[1]["request_id"]);
  EXPECT_EQ(reqs[1]["options"]["audio_only"], true);
  EXPECT_TRUE(std::filesystem::is_directory(out_dir));
}

TEST_F(MediaRouteE2E, JsonAndQuietPrintOnlyTheAnnouncement) {
  const json script = {{"claims", {result(true)}},
                       {"download_managed", {result({{"paths", {"/m/a"}}})}}};
  auto json_run = run(script, {"--json", "--video", "some words"});
  EXPECT_EQ(json_run.status, 0);
  EXPECT_EQ(json_run.events(), std::vector<std::string>{"target_classified"});
  EXPECT_EQ(requests().back()["options"]["audio_only"], false);  // --video wins
  auto quiet = run(script, {"--quiet", "some words"});
  EXPECT_EQ(quiet.out.find("saved:"), std::string::npos);
}

TEST_F(MediaRouteE2E, WorkerErrorsMapToStatusesWithTheMessageOnce) {
  const std::pair<std::string, int> cases[] = {
      {"usage", 2}, {"dependency", 4}, {"interrupted", 130}, {"download", 1}, {"odd", 1}};
  for (const auto& [kind, status] : cases) {
    auto r = run({{"claims", {error(kind, "worker said no")}}}, {"--json", "some words"});
    EXPECT_EQ(r.status, status) << kind;
    const auto recs = r.records();
    ASSERT_EQ(recs.size(), 2u) << r.out;
    const std::string message = recs[1]["message"];
    EXPECT_EQ(message.find("worker said no"), message.rfind("worker said no")) << message;
    EXPECT_NE(message.find("worker said no"), std::string::npos);
  }
}

TEST_F(MediaRouteE2E, MissingWorkerIsAMissingDependency) {
  env_.media_worker = env_.home() / "nowhere";
  auto r = env_.run({"some words"});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find("KORVEL_MEDIA_WORKER does not point to an executable `reelgrab` binary"),
            std::string::npos)
      << r.out;
}

TEST_F(MediaRouteE2E, DeclinedTargetFallsBackToADirectDownload) {
  auto r = run({{"claims", {result({{"claims", false}})}}}, {"--json", "  some words "});
  const auto events = r.events();
  ASSERT_GE(events.size(), 2u) << r.out;
  EXPECT_EQ(events.front(), "target_classified");
  EXPECT_EQ(r.records()[0]["target_type"], "search");
  // The trimmed text is no URL, so the direct run fails with its own error.
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(requests().size(), 1u);  // no download exchange after a decline
}

// A streaming page the worker declines is fetched as a direct target: an HTML
// page on loopback classifies as a stream, and after the one claims exchange
// the engine downloads it with a result record of its own.
TEST_F(MediaRouteE2E, DeclinedStreamingPageIsDownloadedDirectly) {
  const std::string page = "<html><body>" + std::string(5000, 'p') + "</body></html>";
  json scenario;
  scenario["routes"]["/watch"] = {{"headers", {{"Content-Type", "text/html"}}}, {"body", page}};
  TestServer server(scenario);
  const auto out_dir = env_.work() / "out";
  const std::string url = server.url("/watch");
  auto r = run({{"claims", {result({{"claims", false}})}}},
               {"--json", "--output", out_dir.string(), "  " + url + " "});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto recs = r.records();
  ASSERT_GE(recs.size(), 2u) << r.out;
  EXPECT_EQ(recs.front()["event"], "target_classified");
  EXPECT_EQ(recs.front()["target_type"], "stream");
  const auto& last = recs.back();
  EXPECT_EQ(last["event"], "result") << r.out;
  EXPECT_EQ(last["success"], true);
  EXPECT_EQ(last["bytes_downloaded"], page.size());
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);  // the claims exchange only
  EXPECT_EQ(reqs[0]["op"], "claims");
  const auto names = dir_names(out_dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(read_file(out_dir / names[0]), page);
  EXPECT_EQ(last["file_path"], (out_dir / names[0]).string());
  int gets = 0;
  for (const auto& req : server.requests_for("/watch")) gets += req.method == "GET";
  EXPECT_GE(gets, 1);
}

// No media worker anywhere korvel looks: KORVEL_MEDIA_WORKER unset, the
// system's PATH without the directories that hold one, a fresh home (HOME/.local/bin and the
// program home's bin), and none beside the binary or in /opt/homebrew/bin.
class NoWorkerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path bin_dir = fs::path(KorvelEnv::binary()).parent_path();
    for (const fs::path& p : {bin_dir / "reelgrab", bin_dir.parent_path() / "libexec/reelgrab",
                              bin_dir.parent_path() / "bin/reelgrab", fs::path("/opt/homebrew/bin/reelgrab")}) {
      ASSERT_FALSE(fs::exists(p)) << p << " would be found as the media worker";
    }
    std::string path;
    std::stringstream dirs(kSystemPath);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (dir.empty() || fs::exists(fs::path(dir) / "reelgrab")) continue;
      path += (path.empty() ? "" : ":") + dir;
    }
    env_.path = path;
    env_.search_for_worker = true;
  }
  KorvelEnv env_;
};

// A small file from a server without range support, with no known download
// extension, is unresolved by its probe; without a worker it is downloaded as
// a direct target, byte for byte, with its result and history row.
TEST_F(NoWorkerE2E, UnresolvedFilesAreDownloadedDirectly) {
  const std::string notes = "line one\nline two\n" + std::string(600, 'n');
  json scenario;
  scenario["routes"]["/hello.txt"] = {{"headers", {{"Content-Type", "text/plain"}}}, {"body", "hello\n"}};
  scenario["routes"]["/notes"] = {{"body", notes}};
  TestServer server(scenario);
  const auto out_dir = env_.work() / "out";
  const std::pair<std::string, std::string> files[] = {{"hello.txt", "hello\n"}, {"notes", notes}};
  for (const auto& [name, body] : files) {
    const std::string url = server.url("/" + name);
    auto r = env_.run({"--json", "--output", out_dir.string(), url});
    ASSERT_EQ(r.status, 0) << url << "\n" << r.out << r.err;
    const auto recs = r.records();
    EXPECT_EQ(recs.front()["target_type"], "stream") << r.out;
    EXPECT_EQ(recs.front()["accept_ranges"], nullptr);
    const auto& last = recs.back();
    EXPECT_EQ(last["event"], "result") << r.out;
    EXPECT_EQ(last["target_type"], "direct");
    EXPECT_EQ(last["success"], true);
    EXPECT_EQ(last["file_path"], (out_dir / name).string());
    EXPECT_EQ(read_file(out_dir / name), body);
    EXPECT_EQ(r.out.find("reelgrab"), std::string::npos) << r.out;
  }
  auto history = env_.run({"--json", "history"});
  EXPECT_NE(history.out.find(server.url("/hello.txt")), std::string::npos) << history.out;
  EXPECT_NE(history.out.find(server.url("/notes")), std::string::npos) << history.out;
}

// An HTTP error says so, whatever the worker; pages, streaming sites and
// searches still need the worker and say it is missing.
TEST_F(NoWorkerE2E, HttpErrorsAreReportedAndMediaTargetsStillNeedTheWorker) {
  json scenario;
  scenario["routes"]["/missing"] = {{"status", 404}, {"body", "gone"}};
  scenario["routes"]["/secret"] = {{"status", 403}, {"body", "no"}};
  scenario["routes"]["/watch"] = {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<html></html>"}};
  TestServer server(scenario);
  // The 404 is a direct target by its probe; the 403 refuses the probe too and
  // is unresolved, so it is the one the missing worker used to hide.
  const std::pair<std::string, std::string> errors[] = {{"/missing", "404"}, {"/secret", "403"}};
  for (const auto& [route, status] : errors) {
    auto r = env_.run({server.url(route)});
    EXPECT_EQ(r.status, 1) << route;
    EXPECT_NE(r.out.find("error: " + server.url(route) + ": unexpected HTTP status " + status + "\n"),
              std::string::npos)
        << route << "\n" << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("reelgrab"), std::string::npos) << r.out << r.err;
  }
  for (const std::string& target : {server.url("/watch"), std::string("https://www.youtube.com/watch?v=1"),
                                    std::string("some words")}) {
    auto r = env_.run({target});
    EXPECT_EQ(r.status, 4) << target;
    EXPECT_NE(r.out.find("missing dependency: media worker `reelgrab` not found"), std::string::npos)
        << target << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace korvel::test
