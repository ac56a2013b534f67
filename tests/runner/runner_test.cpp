// The verdict a test entry gets, judged as ctest starts a test program: a case
// that fails, crashes or ends the program early fails the entry whatever its
// exit status, a case that skips makes it "not run" (77), and a filter naming
// no case fails it.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/own_cases_run.h"
#include "support/temp_dir.h"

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
TEST(Probe, Fails) {
  if (asked("fail")) ADD_FAILURE() << "asked to fail";
}
TEST(Probe, Crashes) {
  if (asked("crash")) std::abort();
}
TEST(Probe, IsKilled) {
  if (asked("kill")) ::kill(::getpid(), SIGKILL);
}
TEST(Probe, Passes) {}

// This program started as ctest starts it, with `filter` and the probe `probe`;
// its exit status (-1 when it did not exit). Its output stays in a file, apart
// from this entry's.
int judged_status(const std::string& filter, const std::string& probe) {
  korvel::test::TempDir dir;
  return korvel::test::run_own_cases({filter, {{kProbeEnv, probe}}, true, dir.path() / "output"});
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
      // A case fails, or the program dies inside one, whatever comes after it.
      {"Probe.Fails:Probe.Passes", "fail", 1},
      {"Probe.Crashes:Probe.Passes", "crash", 1},
      {"Probe.IsKilled:Probe.Passes", "kill", 1},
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
