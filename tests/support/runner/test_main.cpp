// The main of every test program. Asked to run cases, the program starts
// itself again to run them and judges what that run left (case_report.h): the
// entry's exit status is 0 only when every case it selected ran and passed,
// 77 (the entries' SKIP_RETURN_CODE: "not run") when one skipped, and 1 when one
// failed or the run ended early, whatever status the program ended with.
// A pass is also said in a line carrying the token the entry's environment
// gives (tests/entries.cmake), which ctest asks for: the run's cases never see
// the token, and a program ended before main prints no such line. Each case
// that skipped is named on a line of its own.
// Listing the cases, gtest's help and a death test's child run in this process.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/runner/case_report.h"

namespace {

constexpr const char* kJudgedRunEnv = "KORVEL_TEST_JUDGED_RUN";
constexpr const char* kVerdictTokenEnv = "KORVEL_TEST_VERDICT_TOKEN";
constexpr int kNotRunStatus = 77;

volatile sig_atomic_t g_child = 0;

bool runs_here(int argc, char** argv) {
  if (std::getenv(kJudgedRunEnv) != nullptr) return true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--gtest_list_tests") || arg.starts_with("--gtest_internal_run_death_test") ||
        arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") {
      return true;
    }
  }
  return false;
}

// The filter the run uses: the last --gtest_filter, else GTEST_FILTER.
std::string filter_of(int argc, char** argv) {
  std::string filter;
  if (const char* env = std::getenv("GTEST_FILTER")) filter = env;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--gtest_filter=")) filter = arg.substr(std::strlen("--gtest_filter="));
  }
  return filter;
}

void forward_signal(int signo) {
  if (g_child > 0) kill(g_child, signo);
}

// Says a pass and ends the program at once, so that nothing after the line
// (a destructor, an exit handler) can end it with another status. Leaks of
// this process are looked for first, as they would be at its exit.
[[noreturn]] void pass(const korvel::test::JudgedRun& judged, const std::string& token) {
  int status = 0;
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0) status = 1;
#endif
  if (status == 0) {
    std::string line = "korvel-test: " + judged.line;
    if (!token.empty()) line += " (run " + token + ")";
    std::printf("%s\n", line.c_str());
  } else {
    std::printf("korvel-test: the cases passed, but the program judging them leaked\n");
  }
  std::fflush(nullptr);
  _exit(status);
}

int judged_run(int argc, char** argv) {
  std::string token;
  if (const char* env = std::getenv(kVerdictTokenEnv)) token = env;
  unsetenv(kVerdictTokenEnv);  // for the judge alone: no case can print the passing line
  std::string dir_template = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    std::perror("korvel-test: cannot make a directory for the run's report");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  korvel::test::RunTraces traces;
  traces.premature_exit = dir / "premature-exit";
  traces.report = dir / "report.json";
  traces.filter = filter_of(argc, argv);

  std::vector<std::string> args(argv, argv + argc);
  args.push_back("--gtest_output=json:" + traces.report.string());
  std::vector<char*> child_argv;
  for (auto& arg : args) child_argv.push_back(arg.data());
  child_argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("korvel-test: cannot start the cases' run");
    return 1;
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a run never outlives its judge (a time-out kills the judge)
    if (getppid() != parent) _exit(1);
    setenv(kJudgedRunEnv, "1", 1);
    setenv("TEST_PREMATURE_EXIT_FILE", traces.premature_exit.c_str(), 1);
    execv("/proc/self/exe", child_argv.data());
    std::perror("korvel-test: cannot start the cases' run");
    _exit(127);
  }
  g_child = child;
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signo, &forward, nullptr);

  while (waitpid(child, &traces.wait_status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("korvel-test: cannot wait for the cases' run");
      return 1;
    }
  }
  const auto judged = korvel::test::judge_run(traces);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (judged.verdict == korvel::test::RunVerdict::passed) pass(judged, token);
  for (const auto& name : judged.skipped) std::printf("korvel-test: skipped %s\n", name.c_str());
  std::printf("korvel-test: %s\n", judged.line.c_str());
  std::fflush(stdout);
  switch (judged.verdict) {
    case korvel::test::RunVerdict::passed: return 0;
    case korvel::test::RunVerdict::not_run: return kNotRunStatus;
    case korvel::test::RunVerdict::failed: return 1;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!runs_here(argc, argv)) return judged_run(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
