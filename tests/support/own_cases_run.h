// run_own_cases: runs cases of this very test program again in a process of
// their own (/proc/self/exe started afresh, so nothing of this process's
// memory is carried over), with the environment of this one but gtest's own
// variables and the variables `extra` names, which it sets. `judged`: started
// as ctest starts the program, the new process judges its own run
// (support/runner); otherwise it runs the cases itself. Its output goes to
// `output` when one is given. Returns its exit status; -1 when it did not exit.
// Header-only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace korvel::test {

struct OwnCases {
  std::string filter;
  std::vector<std::pair<std::string, std::string>> extra;
  bool judged = false;
  std::filesystem::path output;
};

// The environment of this process without what the runner and gtest set for
// a run of cases, with the variables `extra` names set: what a test program
// started afresh, as ctest starts it, finds.
inline std::vector<std::string> fresh_run_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    bool replaced = text.starts_with("KORVEL_TEST_JUDGED_RUN=") || text.starts_with("TEST_PREMATURE_EXIT_FILE=") ||
                    text.starts_with("GTEST_");
    for (const auto& [name, value] : extra) replaced = replaced || text.starts_with(name + "=");
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

inline int run_own_cases(const OwnCases& run) {
  std::vector<std::string> env = fresh_run_environment(run.extra);
  if (!run.judged) env.emplace_back("KORVEL_TEST_JUDGED_RUN=1");
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + run.filter};
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!run.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, run.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace korvel::test
