// The verdict a test entry gets, judged as ctest starts a test program: a case
// that ends the program early fails the entry whatever its exit status, a case
// that skips makes it "not run" (77), and a filter naming no case fails it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace {

constexpr const char* kProbeEnv = "KORVEL_RUNNER_PROBE";

// The probes do what their names say only when a judging case asks them to.
bool asked(std::string_view what) {
  const char* probe = std::getenv(kProbeEnv);
  return probe != nullptr && what == probe;
}

TEST(Probe, EndsTheProgram) {
  if (asked("exit")) std::exit(0);
}
TEST(Probe, EndsTheProcessAtOnce) {
  if (asked("_exit")) _exit(0);
}
TEST(Probe, Skips) {
  if (asked("skip")) GTEST_SKIP() << "asked to skip";
}
TEST(Probe, Passes) {}

// This program started as ctest starts it, with `filter` and the probe `probe`;
// its exit status (-1 when it did not exit).
int judged_status(const std::string& filter, const std::string& probe) {
  korvel::test::TempDir dir;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // This process runs as the judged child: the program started here judges its own run.
    if (text.starts_with("KORVEL_TEST_JUDGED_RUN=") || text.starts_with("TEST_PREMATURE_EXIT_FILE=") ||
        text.starts_with("GTEST_") || text.starts_with(kProbeEnv)) {
      continue;
    }
    env.emplace_back(text);
  }
  env.push_back(std::string(kProbeEnv) + "=" + probe);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + filter};
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string output = (dir.path() / "output").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  // Its output stays in the file: gtest's skip marker in this entry's output
  // would show this entry as not run.
  return WEXITSTATUS(status);
}

struct Verdict {
  const char* filter;
  const char* probe;
  int status;
};

TEST(RunnerVerdict, OnlyAnEntryWhoseCasesAllRanAndPassedPasses) {
  const Verdict verdicts[] = {
      {"Probe.Passes", "", 0},
      {"Probe.*", "", 0},
      {"Probe.Skips:Probe.Passes", "", 0},
      // A case ends the program with status 0: the cases after it never ran.
      {"Probe.EndsTheProgram:Probe.Passes", "exit", 1},
      {"Probe.EndsTheProcessAtOnce:Probe.Passes", "_exit", 1},
      // A skip anywhere: not run.
      {"Probe.Skips:Probe.Passes", "skip", 77},
      {"Probe.Skips", "skip", 77},
      // The filter names a case the program does not have.
      {"Probe.Renamed", "", 1},
      {"Probe.Passes:Probe.Renamed", "", 1},
  };
  for (const auto& verdict : verdicts) {
    EXPECT_EQ(judged_status(verdict.filter, verdict.probe), verdict.status)
        << verdict.filter << " with the probe \"" << verdict.probe << "\"";
  }
}

}  // namespace
