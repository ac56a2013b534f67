// The verdict on one run of a test program's cases, from what the run left:
// its exit status, gtest's premature-exit file and its JSON report. A run
// passes only when it reached its end, every case it selected ran and passed,
// and every case its filter names exactly is among them; a case that skipped
// or did not run makes the run "not run", never passed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::test {

enum class RunVerdict { passed, failed, not_run };

struct JudgedRun {
  RunVerdict verdict = RunVerdict::failed;
  std::string line;                  // the one line that says why
  std::vector<std::string> skipped;  // the cases that skipped, when the run is "not run"
};

struct RunTraces {
  int wait_status = 0;                      // as waitpid gave it
  std::filesystem::path premature_exit;     // present: the run ended inside a case
  std::filesystem::path report;             // gtest's JSON report, written at the end
  std::string filter;                       // the run's --gtest_filter, "" for all
};

// The cases a filter names exactly (its positive patterns without wildcards).
std::vector<std::string> named_cases(const std::string& filter);

JudgedRun judge_run(const RunTraces& traces);

}  // namespace korvel::test
