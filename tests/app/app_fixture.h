// The application tests' fixture: an App over a sink that keeps every line and
// a process runner that answers from a table (tests/support), run in a
// private home directory (KORVEL_HOME, HOME) with a fixed ISP name, so no
// command reaches beyond this machine.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/commands.h"
#include "cli/app_command.h"
#include "cli/parse_cli.h"
#include "core/config.h"
#include "support/capturing_sink.h"
#include "support/fake_process_runner.h"
#include "support/temp_dir.h"

namespace korvel::test {

class AppFixture : public ::testing::Test {
 protected:
  AppFixture()
      : korvel_home_("KORVEL_HOME", home_.path().string()),
        home_env_("HOME", home_.path().string()),
        worker_env_("KORVEL_MEDIA_WORKER", (home_.path() / "no-such-worker").string()) {
    config_ = default_config();
    config_.isp = "TestNet";
  }

  // A fresh App over the capturing sink and the fake runner.
  App& app() {
    if (!app_) {
      app_ = std::make_unique<App>(config_, sink_, runner_);
      app_->services.read_token_line = [this] {
        ++token_reads_;
        return token_input_;
      };
    }
    return *app_;
  }

  // Parses the words as a command line and runs it through the dispatcher.
  int run(const std::vector<std::string>& args) {
    Result<ParseOutcome> parsed = parse_cli(args);
    if (!parsed) {
      ADD_FAILURE() << "parse error: " << parsed.error().message();
      return -1;
    }
    if (auto* throttle = std::get_if<ParseOutcome::Throttle>(&parsed->value)) {
      return dispatch_command(app(), AppCommand{AppCommand::Throttle{throttle->cli}}, Cli{});
    }
    auto* command = std::get_if<ParseOutcome::Command>(&parsed->value);
    if (!command) {
      ADD_FAILURE() << "not a command";
      return -1;
    }
    cli_ = command->cli;
    Result<AppCommand> word = parse_word_command(cli_);
    if (!word) {
      ADD_FAILURE() << "word error: " << word.error().message();
      return -1;
    }
    return dispatch_command(app(), *word, cli_);
  }

  const std::vector<std::string>& lines() const { return sink_->lines; }

  // The one JSON line written (fails the test when there is not exactly one).
  nlohmann::json only_json() const {
    EXPECT_EQ(lines().size(), 1u);
    if (lines().empty()) return {};
    return parse_line(lines().back());
  }
  static nlohmann::json parse_line(const std::string& line) {
    EXPECT_TRUE(!line.empty() && line.back() == '\n') << line;
    return nlohmann::json::parse(line, nullptr, false);
  }
  // Keys of a JSON line's top-level object in written order.
  static std::vector<std::string> key_order(const std::string& line) {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }

  const std::filesystem::path& home() const { return home_.path(); }

  TempDir home_;
  ScopedEnv korvel_home_;
  ScopedEnv home_env_;
  ScopedEnv worker_env_;
  KRVConfig config_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::shared_ptr<FakeProcessRunner> runner_ = std::make_shared<FakeProcessRunner>();
  std::unique_ptr<App> app_;
  Cli cli_;
  std::string token_input_;
  int token_reads_ = 0;
};

}  // namespace korvel::test
