/*
 * Decides whether a finished run of gtest cases passed, failed or left cases out, from the traces
 * it leaves: the wait status, the premature-exit file and the JSON report. judge_run() asks its
 * questions in a fixed order and the first failure decides, so later checks may rely on earlier
 * ones. The report is then held against the filter, to catch cases that were asked for but do not
 * exist.
 */
#include "support/runner/case_report.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvel::test {
namespace {

struct CaseResult {
  std::string name;  // Suite.Case
  bool ran = false;  // ran to its end and was not skipped
};

// Empty parts are dropped, so "A.b::C.d" split at ':' gives two names.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The cases of gtest's JSON report; false when there is none or it cannot be read.
bool read_report(const std::filesystem::path& path, std::vector<CaseResult>& cases) {
  std::ifstream in(path);
  if (!in) return false;
  // With exceptions off, broken JSON yields a discarded value, which is not an object, so a
  // truncated report is refused below.
  const auto report = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!report.is_object() || !report.contains("testsuites")) return false;
  for (const auto& suite : report["testsuites"]) {
    const auto suite_name = suite.value("name", std::string());
    if (!suite.contains("testsuite")) continue;
    for (const auto& one : suite["testsuite"]) {
      CaseResult result;
      result.name = suite_name + "." + one.value("name", std::string());
      // gtest also marks a case that failed as COMPLETED, so this tells only skipped or disabled
      // cases apart; failures show in the exit status, which judge_run() checks first.
      result.ran = one.value("status", std::string()) == "RUN" &&
                   one.value("result", std::string()) == "COMPLETED";
      cases.push_back(std::move(result));
    }
  }
  return true;
}

// Shows at most five names: seven give the first five and " and 2 more".
std::string list_names(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 5;
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    text += (i == 0 ? "" : ", ") + names[i];
  }
  if (names.size() > kShown) text += fmt::format(" and {} more", names.size() - kShown);
  return text;
}

JudgedRun failed(std::string line) { return {RunVerdict::failed, std::move(line), {}}; }

}  // namespace

// Returns the names the filter spells out in full, leaving out wildcard patterns and all that
// follows the first '-': "A.b:C.*:D.e-F.g" gives A.b and D.e. Without a '-', substr takes the
// whole filter.
std::vector<std::string> named_cases(const std::string& filter) {
  const auto dash = filter.find('-');
  const std::string positive = filter.substr(0, dash);
  std::vector<std::string> names;
  for (const auto& pattern : split(positive, ':')) {
    if (pattern.find_first_of("*?") == std::string::npos) names.push_back(pattern);
  }
  return names;
}

JudgedRun judge_run(const RunTraces& traces) {
  const int status = traces.wait_status;
  if (WIFSIGNALED(status)) {
    return failed(fmt::format("the cases' run was ended by signal {} ({})", WTERMSIG(status),
                              strsignal(WTERMSIG(status))));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failed(fmt::format("the cases' run ended with exit status {}", WEXITSTATUS(status)));
  }
  std::error_code error;
  // gtest creates this file at the start and removes it at the end, so a case that calls exit(0)
  // leaves it behind despite the clean status.
  if (std::filesystem::exists(traces.premature_exit, error)) {
    return failed("the program ended inside a case (status 0): the cases after it never ran");
  }
  std::vector<CaseResult> cases;
  if (!read_report(traces.report, cases)) {
    return failed("the run left no report of its cases: it ended before its last case");
  }
  // gtest silently ignores a name that matches nothing, so "A.b:C.d" would pass on A.b alone if
  // C.d had been renamed.
  for (const auto& name : named_cases(traces.filter)) {
    const bool found = std::any_of(cases.begin(), cases.end(),
                                   [&](const CaseResult& one) { return one.name == name; });
    if (!found) return failed(fmt::format("the filter names {}, which is no case of this program", name));
  }
  if (cases.empty()) return failed("no case matches the filter: nothing ran");
  std::vector<std::string> not_run;
  for (const auto& one : cases) {
    if (!one.ran) not_run.push_back(one.name);
  }
  // One case left out is enough to withhold the passed verdict from the whole run.
  if (!not_run.empty()) {
    return {RunVerdict::not_run,
            fmt::format("{} of {} cases did not run (skipped): {}", not_run.size(), cases.size(),
                        list_names(not_run)),
            not_run};
  }
  return {RunVerdict::passed, fmt::format("all {} cases ran and passed", cases.size()), {}};
}

}  // namespace korvel::test
