// The verdict ctest gives a test entry, with the properties every entry gets
// (tests/entries.cmake): an entry ctest lists from its program and one CMake
// adds (a shard) pass only on the runner's line that all their cases ran and
// passed, so a program that ends before its main, a failing case that prints
// gtest's skip marker or the runner's own words, and a case that hangs past
// the entry's time-out each fail it; a skip makes it "not run" and names the
// case. Each row runs ctest on a test file of its own, which starts this
// program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/own_cases_run.h"
#include "support/system_path.h"
#include "support/temp_dir.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProbeEnv = "KORVEL_ENTRY_PROBE";

bool asked(std::string_view what) {
  const char* probe = std::getenv(kProbeEnv);
  return probe != nullptr && what == probe;
}

// Asked to, the program ends before its main: nothing of it ever runs.
const bool ended_before_main = [] {
  if (asked("exit-before-main")) std::exit(0);
  return false;
}();

// The probes do what their names say only when a row asks them to.
TEST(EntryProbe, Passes) {}
TEST(EntryProbe, Skips) {
  if (asked("skip")) GTEST_SKIP() << "asked to skip";
}
TEST(EntryProbe, Fails) {
  if (asked("fail")) ADD_FAILURE() << "asked to fail";
}
TEST(EntryProbe, FailsSayingSkipped) {
  if (!asked("fail-saying-skipped")) return;
  std::printf("[  SKIPPED ] EntryProbe.FailsSayingSkipped (0 ms)\n");
  ADD_FAILURE() << "asked to fail";
}
// Prints the passing line with whatever token the case can find.
TEST(EntryProbe, FailsSayingPassed) {
  if (!asked("fail-saying-passed")) return;
  const char* token = std::getenv("KORVEL_TEST_VERDICT_TOKEN");
  std::printf("korvel-test: all 1 cases ran and passed (run %s)\n", token != nullptr ? token : "");
  ADD_FAILURE() << "asked to fail";
}
TEST(EntryProbe, Hangs) {
  if (!asked("hang")) return;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Runs `argv` with the environment a test program started afresh finds and
// `extra` besides, its output into `output`; its exit status, -1 when it did
// not exit.
int run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& extra,
        const fs::path& output) {
  std::vector<std::string> env = fresh_run_environment(extra);
  std::vector<char*> args, envp;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// How ctest's line for `entry` in `output` ends: "Passed", "***Failed", ...
std::string status_of(const std::string& output, const std::string& entry) {
  std::istringstream lines(output);
  const std::string named = ": " + entry + " .";
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(named);
    if (at == std::string::npos) continue;
    const auto dots_end = line.find_first_not_of('.', at + named.size());
    if (dots_end == std::string::npos) return "";
    std::istringstream rest(line.substr(dots_end));
    std::string word;
    rest >> word;
    return word;
  }
  return "(no line for " + entry + ")";
}

// How an entry is made: listed from the program as ctest starts, or added
// as CMake adds a shard.
enum class Made { listed, added };

struct EntryRow {
  Made made;
  const char* filter;
  const char* probe;  // given to the entry alone
  const char* status;
};

// ctest run on a test file holding the one entry `row` makes (the properties
// every entry gets, a short time-out); the entry's name and ctest's output.
struct CtestRun {
  std::string entry;
  std::string output;
  std::string log;  // the output of every entry, as ctest keeps it
};

CtestRun run_ctest(const EntryRow& row, const std::vector<std::pair<std::string, std::string>>& ctest_env = {}) {
  TempDir dir;
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  const bool hangs = std::string_view(row.probe) == "hang";
  std::string file = "include([==[" KORVEL_BINARY_DIR "/tests/entry_settings.cmake]==])\n"
                     "include([==[" KORVEL_TEST_SOURCE_DIR "/entries.cmake]==])\n"
                     "set(KORVEL_TEST_TIMEOUT " + std::string(hangs ? "3" : "60") + ")\n"
                     "set(KORVEL_TEST_VERDICT_TOKEN 0a1b2c3d4e5f6789)\n"
                     "set(KORVEL_TEST_WORKING_DIR [==[" + dir.path().string() + "]==])\n";
  CtestRun result;
  if (row.made == Made::listed) {
    result.entry = row.filter;
    file += "korvel_test_cases(runner [==[" + program + "]==] [==[" + row.filter + "]==])\n";
  } else {
    result.entry = "runner.shard-1-of-1";
    file += "add_test(" + result.entry + " [==[" + program + "]==] [==[--gtest_filter=" + row.filter + "]==])\n" +
            "korvel_test_entry(" + result.entry + " GTEST_TOTAL_SHARDS=set:1 GTEST_SHARD_INDEX=set:0)\n";
  }
  if (*row.probe != '\0') {
    file += "set_tests_properties(" + result.entry + " PROPERTIES ENVIRONMENT " + kProbeEnv + "=" + row.probe + ")\n";
  }
  write_file(dir / "CTestTestfile.cmake", file);
  run({KORVEL_CTEST_COMMAND, "--test-dir", dir.path().string(), "--output-on-failure"}, ctest_env, dir / "out");
  result.output = read_file(dir / "out");
  std::error_code missing;
  if (fs::exists(dir / "Testing/Temporary/LastTest.log", missing)) {
    result.log = read_file(dir / "Testing/Temporary/LastTest.log");
  }
  return result;
}

TEST(EntryVerdict, AnEntryPassesOnlyOnTheRunnersLineThatAllItsCasesRanAndPassed) {
  const EntryRow rows[] = {
      {Made::listed, "EntryProbe.Passes", "", "Passed"},
      {Made::added, "EntryProbe.Passes", "", "Passed"},
      {Made::listed, "EntryProbe.Fails", "fail", "***Failed"},
      // The program ends before its main with status 0: nothing ran.
      {Made::listed, "EntryProbe.Passes", "exit-before-main", "***Failed"},
      {Made::added, "EntryProbe.Passes", "exit-before-main", "***Failed"},
      // No text a failing case prints makes it a skip or a pass.
      {Made::listed, "EntryProbe.FailsSayingSkipped", "fail-saying-skipped", "***Failed"},
      {Made::added, "EntryProbe.FailsSayingSkipped", "fail-saying-skipped", "***Failed"},
      {Made::listed, "EntryProbe.FailsSayingPassed", "fail-saying-passed", "***Failed"},
      {Made::added, "EntryProbe.FailsSayingPassed", "fail-saying-passed", "***Failed"},
      // A skip: not run.
      {Made::listed, "EntryProbe.Skips", "skip", "***Skipped"},
      {Made::added, "EntryProbe.Skips:EntryProbe.Passes", "skip", "***Skipped"},
      // A case that hangs is stopped at the entry's time-out.
      {Made::listed, "EntryProbe.Hangs", "hang", "***Timeout"},
      {Made::added, "EntryProbe.Hangs", "hang", "***Timeout"},
  };
  for (const auto& row : rows) {
    const auto ran = run_ctest(row);
    EXPECT_EQ(status_of(ran.output, ran.entry), row.status)
        << ran.entry << " with the probe \"" << row.probe << "\":\n" << ran.output;
  }
}

TEST(EntryVerdict, ASkippedCaseIsNamedOnTheRunnersOutput) {
  const auto ran = run_ctest({Made::added, "EntryProbe.Skips:EntryProbe.Passes", "skip", "***Skipped"});
  EXPECT_NE(ran.log.find("\nkorvel-test: skipped EntryProbe.Skips\n"), std::string::npos) << ran.log;
  EXPECT_EQ(ran.log.find("korvel-test: skipped EntryProbe.Passes"), std::string::npos) << ran.log;
}

// A program that ends before its main lists no case: ctest shows a failing
// entry in place of its cases.
TEST(EntryVerdict, AProgramThatCannotListItsCasesFailsTheRun) {
  const auto ran = run_ctest({Made::listed, "EntryProbe.Passes", "", ""},
                             {{kProbeEnv, "exit-before-main"}});
  EXPECT_EQ(status_of(ran.output, "runner.case-list"), "***Failed") << ran.output;
  EXPECT_EQ(status_of(ran.output, "EntryProbe.Passes"), "(no line for EntryProbe.Passes)") << ran.output;
}

// Every entry of this build, listed or added, has the whole environment of the
// tests, a time-out, the runner's skip status and asks for its passing line.
TEST(TestEntries, EveryEntryHasTheTestEnvironmentATimeOutAndTheRunnersVerdict) {
  // ctest is pointed at the build from a folder of its own, where it keeps its
  // log: the log of the run this entry is part of stays whole.
  TempDir dir;
  write_file(dir / "CTestTestfile.cmake", "subdirs([==[" KORVEL_BINARY_DIR "]==])\n");
  const int status = run({KORVEL_CTEST_COMMAND, "--test-dir", dir.path().string(), "--show-only=json-v1"}, {},
                         dir / "out");
  ASSERT_EQ(status, 0) << read_file(dir / "out");
  const auto shown = nlohmann::json::parse(read_file(dir / "out"));
  // The environment of the tests as configured, and what it must hold.
  const std::string settings = read_file(KORVEL_BINARY_DIR "/tests/entry_settings.cmake");
  const std::string open = "set(KORVEL_TEST_ENV [==[";
  const auto from = settings.find(open);
  ASSERT_NE(from, std::string::npos) << settings;
  const auto to = settings.find("]==])", from);
  std::set<std::string> needed = {std::string("PATH=set:") + kSystemPath,
                                  "http_proxy=unset:",
                                  "HTTPS_PROXY=unset:",
                                  "GITHUB_TOKEN=unset:",
                                  "NO_PROXY=set:127.0.0.1,localhost"};
  std::istringstream configured(settings.substr(from + open.size(), to - from - open.size()));
  for (std::string item; std::getline(configured, item, ';');) needed.insert(item);
  std::size_t entries = 0;
  std::vector<std::string> faults;  // "<entry>: what it lacks"
  for (const auto& test : shown.at("tests")) {
    const std::string name = test.at("name");
    ++entries;
    std::set<std::string> environment;
    bool timeout = false, skip_code = false, pass_line = false, skip_text = false;
    for (const auto& property : test.value("properties", nlohmann::json::array())) {
      const std::string key = property.at("name");
      if (key == "ENVIRONMENT_MODIFICATION") {
        for (const std::string item : property.at("value")) environment.insert(item);
      }
      timeout = timeout || (key == "TIMEOUT" && property.at("value").get<double>() >= 300);
      skip_code = skip_code || (key == "SKIP_RETURN_CODE" && property.at("value") == 77);
      pass_line = pass_line || (key == "PASS_REGULAR_EXPRESSION" &&
                                property.at("value").dump().find("korvel-test: all") != std::string::npos);
      skip_text = skip_text || key == "SKIP_REGULAR_EXPRESSION";
    }
    std::string lacks;
    for (const auto& item : needed) {
      if (environment.count(item) == 0) lacks += " " + item;
    }
    if (!timeout) lacks += " a time-out";
    if (!skip_code) lacks += " the skip status";
    if (!pass_line) lacks += " the passing line";
    if (skip_text) lacks += " (is skipped on its output's text)";
    if (!lacks.empty()) faults.push_back(name + " lacks" + lacks);
  }
  EXPECT_GT(entries, 0u);
  std::string shown_faults;
  for (std::size_t i = 0; i < faults.size() && i < 5; ++i) shown_faults += faults[i] + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << entries << " entries:\n" << shown_faults;
}

}  // namespace
}  // namespace korvel::test
