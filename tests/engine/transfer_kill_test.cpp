// A transfer killed midway (a forked helper process) and resumed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/state.h"
#include "support/killed_at_call.h"
#include "support/own_cases_run.h"
#include "support/test_server.h"
#include "transfer_fixture.h"

namespace korvel {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::TestServer;

constexpr std::uint64_t kSize = 2 << 20;
constexpr const char* kEtag = "\"k1\"";

// Runs one transfer in a child process that is never allowed to finish on its own.
pid_t start_helper(const DownloadRequest& request) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    test::RecordingProgressSink sink;
    (void)test::run_transfer_once(request, sink);
    ::_exit(0);
  }
  return pid;
}

// The first state that claims committed bytes, read while the helper runs.
std::optional<ResumeState> wait_for_progress(const std::filesystem::path& state_path) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto st = read_resume_state(state_path)) {
      for (const SavedSegment& s : st->segments) {
        if (s.cursor > s.start) return std::move(*st);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Runs `request` again as a resume; it ends with the whole file.
void resume_to_the_end(DownloadRequest request) {
  request.resume = true;
  test::RecordingProgressSink sink;
  auto run = test::run_transfer_once(request, sink);
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_TRUE((*run.result)->ok) << (*run.result)->error.value_or("");
  EXPECT_EQ(test::read_file(request.dest), TestServer::generated(0, kSize));
}

TEST(TransferKill, ResumeAfterSigkillContinuesWhereTheStateSays) {
  // The helper's probe is connection 1 and its four workers 2 to 5: those
  // crawl. The resumed run's connections are served at full speed.
  TestServer server(json{{"routes",
                          {{"/f",
                            {{"body_size", kSize},
                             {"ranges", true},
                             {"headers", {{"ETag", kEtag}}},
                             {"rate", 100000},
                             {"rate_connections", {1, 2, 3, 4, 5}}}}}}});
  test::TempDir dir;
  const auto dest = dir / "f.bin";
  DownloadRequest request = test::request_to(server.url("/f"), dest, 4);

  const pid_t helper = start_helper(request);
  ASSERT_GT(helper, 0);
  auto progress = wait_for_progress(resume_state_path(dest));
  std::this_thread::sleep_for(300ms);  // let it write on past the checkpoint
  ::kill(helper, SIGKILL);
  int status = 0;
  ::waitpid(helper, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(progress) << "no checkpoint with progress";

  // Whatever state the kill left claims only bytes that are on disk.
  auto left = read_resume_state(resume_state_path(dest));
  ASSERT_TRUE(left) << left.error().text();
  const std::string part = test::read_file(part_file_path(dest));
  ASSERT_EQ(part.size(), kSize);
  std::uint64_t claimed = 0;
  for (const SavedSegment& s : left->segments) {
    claimed += s.cursor - s.start;
    EXPECT_EQ(part.substr(s.start, s.cursor - s.start), TestServer::generated(s.start, s.cursor - s.start))
        << "segment at " << s.start;
  }
  EXPECT_GT(claimed, 0u);
  EXPECT_LT(claimed, kSize);
  const int seen_before = static_cast<int>(server.requests().size());

  resume_to_the_end(request);
  EXPECT_FALSE(test::side_files_left(dest));

  std::size_t with_if_range = 0;
  for (const auto& r : server.requests()) {
    if (r.seq <= seen_before) continue;
    auto range = r.header("range");
    if (!range || *range == kProbeRange) continue;  // the probe's first byte
    const std::uint64_t start = std::stoull(range->substr(6));
    // Each ranged request starts at or after the saved cursor of its row.
    bool inside = false;
    for (const SavedSegment& s : left->segments) {
      if (start >= s.start && start < s.end) inside = start >= s.cursor;
    }
    EXPECT_TRUE(inside) << *range;
    if (auto v = r.header("if-range")) {
      ++with_if_range;
      EXPECT_EQ(*v, kEtag);
    }
  }
  EXPECT_GT(with_if_range, 0u);
}

// The next run after a killed one, as a process of its own: a run reads a
// directory's names once, so a process that has read another directory of
// the same device and inode (one removed since, whose inode the new one
// took) is no next run. Started by the case below, with the URL and the
// destination in its environment; without them it does nothing.
constexpr const char* kNextRunUrl = "KORVEL_KILL_TEST_URL";
constexpr const char* kNextRunDest = "KORVEL_KILL_TEST_DEST";

TEST(TransferKill, NextRun) {
  const char* url = std::getenv(kNextRunUrl);
  const char* dest = std::getenv(kNextRunDest);
  if (url == nullptr || dest == nullptr) return;
  resume_to_the_end(test::request_to(url, dest, 4));
}

// Resumes the download of `url` to `dest` to its end in a process of its own
// (NextRun above).
void resume_in_the_next_run(const std::string& url, const std::filesystem::path& dest) {
  const int status =
      test::run_own_cases({"TransferKill.NextRun", {{kNextRunUrl, url}, {kNextRunDest, dest.string()}}, false, {}});
  EXPECT_EQ(status, 0) << "the next run failed";
}

// A run killed while it replaces its state file: before the new state has a
// name (the write done, its link not made) nothing of it is left; between the
// link beside the old state and the rename over it, the new state stays
// under that name. The next run, holding the part file, removes that one: its
// name carries its inode, and the file there has it. A file whose name claims
// another inode, or one with a second name, is not that and stays.
TEST(TransferKill, AStateWriteKilledMidwayLeavesNothingTheNextRunKeeps) {
  const struct {
    const char* name;
    std::vector<long> calls;  // the run is killed at the first of these
  } cases[] = {
      {"before the link", {SYS_linkat}},
      {"between the link and the rename", {SYS_renameat, SYS_renameat2
#ifdef SYS_rename
                                           , SYS_rename
#endif
                                          }},
  };
  TestServer server(json{{"routes", {{"/f", {{"body_size", kSize}, {"ranges", true}, {"headers", {{"ETag", kEtag}}}}}}}});
  // Each case in a directory of its own, all made first: the run reads a
  // directory's names once, and a new directory could take a removed one's
  // inode.
  test::TempDir top;
  for (const auto& c : cases) std::filesystem::create_directory(top / c.name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = top / c.name;
    const auto dest = dir / "f.bin";
    const std::filesystem::path state_path = resume_state_path(dest);
    test::leave_state(dest, server.url("/f"), kSize, kSize / 4, kEtag, true);
    const auto saved = read_resume_state(state_path);
    ASSERT_TRUE(saved);
    const std::vector<std::string> before = test::dir_names(dir);
    const int status = test::run_killed_at(c.calls, [&] { (void)write_resume_state(*saved, state_path); });
    if (status == -1) GTEST_SKIP() << "no seccomp filter can be set here";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the write ran to its end";
    const std::size_t left = test::dir_names(dir).size() - before.size();
    EXPECT_EQ(left, c.calls.front() == SYS_linkat ? 0u : 1u) << "a kill between link and rename leaves the name";

    // Names of the same form that are not the file they claim.
    const std::string claims_other = "f.bin.krv.json.krv-1-abcdef";
    test::write_file(dir / claims_other, "planted");
    test::write_file(dir / "elsewhere", "a file of the user's");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "elsewhere").c_str(), &st), 0);
    const std::string linked = fmt::format("f.bin.krv.json.krv-{:x}-abcdef", st.st_ino);
    std::filesystem::create_hard_link(dir / "elsewhere", dir / linked);

    resume_in_the_next_run(server.url("/f"), dest);
    std::vector<std::string> expected = {"elsewhere", "f.bin", claims_other, linked};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::dir_names(dir), expected);
  }
}

}  // namespace
}  // namespace korvel
