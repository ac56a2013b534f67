// FakeProcessRunner: answers run_process from a table keyed by "program
// argument ..." and logs every call; a key that is not in the table cannot
// start (MissingDependency), as a missing program.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace korvel::test {

class FakeProcessRunner final : public ProcessRunner {
 public:
  void answer(const std::string& key, std::string stdout_text, int exit_code = 0) {
    answers[key] = CommandOutput{std::move(stdout_text), "", exit_code};
  }
  Result<CommandOutput> run_process(const CommandSpec& spec) override {
    std::string key = spec.program;
    for (const std::string& a : spec.args) key += " " + a;
    calls.push_back(key);
    auto it = answers.find(key);
    if (it == answers.end()) {
      return Outcome::missing_dependency("cannot start " + spec.program + ": not found");
    }
    return it->second;
  }
  std::map<std::string, CommandOutput> answers;
  std::vector<std::string> calls;
};

}  // namespace korvel::test
