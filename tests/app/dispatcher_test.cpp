// The dispatcher's frame and the arms that hand their work to other
// subsystems (download, install, extract, pip, brew) through substitutes, and
// the hash arm over real files.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "app/command_arms.h"

namespace korvel::test {
namespace {

using Dispatcher = AppFixture;

// The substitute returns 3 and the command must return the same 3. Comparing addresses proves that
// the fixture's own App and Cli objects reach the service rather than copies of them, and the
// empty sink proves that the arm writes no record of its own.
TEST_F(Dispatcher, DownloadPassesTheCliThroughAndAddsNothing) {
  const Cli* seen = nullptr;
  app().services.run_transfers = [&](App& a, const Cli& cli) {
    EXPECT_EQ(&a, &app());
    seen = &cli;
    return 3;
  };
  EXPECT_EQ(run({"--json", "https://example.invalid/a.bin"}), 3);
  EXPECT_EQ(seen, &cli_);
  EXPECT_TRUE(lines().empty());
}

// No substitute is installed here, so each arm has to notice the empty service, return 1 and write
// one message naming the support it lacks.
TEST_F(Dispatcher, ArmsWithoutTheirServiceReportWhatIsMissing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--json", "https://example.invalid/a.bin"}, "download support is not built into this korvel yet"},
      {{"--json", "install", "gh:o/r"}, "tool install support is not built into this korvel yet"},
      {{"--json", "extract", "a.zip"}, "archive extraction support is not built into this korvel yet"},
      {{"--json", "pip", "install", "x"}, "pip install support is not built into this korvel yet"},
      {{"--json", "brew", "install", "x"}, "brew support is not built into this korvel yet"},
  };
  for (const Case& c : cases) {
    // The sink keeps its lines from one run to the next, so without this the second case would
    // still see the first case's record.
    sink_->lines.clear();
    EXPECT_EQ(run(c.args), 1) << c.message;
    EXPECT_EQ(only_json()["message"], c.message);
  }
}

TEST_F(Dispatcher, InstallReportsTheInstalledPath) {
  app().services.install_release_tool = [](App&, const std::string& target, bool json) {
    EXPECT_EQ(target, "gh:owner/tool");
    EXPECT_TRUE(json);
    return Result<std::filesystem::path>(std::filesystem::path("/opt/bin/tool"));
  };
  EXPECT_EQ(run({"--json", "install", "gh:owner/tool"}), 0);
  // Key order is checked on the raw line because it is part of the record's form: file_path sits
  // between success and exit_code.
  EXPECT_EQ(key_order(lines().at(0)), (std::vector<std::string>{"event", "timestamp", "subcommand", "target",
                                                                 "success", "file_path", "exit_code"}));
  EXPECT_EQ(only_json()["file_path"], "/opt/bin/tool");

  sink_->lines.clear();
  app().services.install_release_tool = [](App&, const std::string&, bool) {
    return Result<std::filesystem::path>(Outcome::verification_failed("digest mismatch"));
  };
  // A failed verification returns 3, not the 1 of a missing service. Without --json the outcome is
  // one text line: "error: " is put before the outcome's own text, which already begins with
  // "verification failed: ".
  EXPECT_EQ(run({"install", "gh:owner/tool"}), 3);
  EXPECT_EQ(lines(), (std::vector<std::string>{"error: verification failed: digest mismatch\n"}));
}

TEST_F(Dispatcher, OfflineInstallPipAndBrewRefuseBeforeAnyService) {
  app().offline = true;
  int calls = 0;
  app().services.install_release_tool = [&](App&, const std::string&, bool) {
    ++calls;
    return Result<std::filesystem::path>(std::filesystem::path("x"));
  };
  // "pip list" and "brew foo" are usage errors with status 2 when online. Here they return 1 with
  // the network message, so the offline check has to come before the action is looked at.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--json", "install", "t"}, "install requires network"},
      {{"--json", "pip", "list"}, "pip install requires network"},
      {{"--json", "brew", "foo"}, "brew install requires network"},
  };
  for (const auto& [args, message] : cases) {
    sink_->lines.clear();
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(only_json()["message"], message);
  }
  // The counter shows that the install substitute was not reached, and has_runtime shows that the
  // refusal came before a runtime was created.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(app().has_runtime());
}

TEST_F(Dispatcher, ExtractReportsInsideItsResultRecord) {
  struct Case {
    Result<ExtractReport> outcome;
    bool success;
    std::optional<std::string> error;
  };
  // A report of false is a failure without any error text, while a failed Result brings its text
  // along. Both end in an ordinary "result" record with exit code 1; neither becomes a separate
  // "error" event.
  const Case cases[] = {
      {ExtractReport{true}, true, std::nullopt},
      {ExtractReport{false}, false, std::nullopt},
      {Result<ExtractReport>(Outcome::io(std::make_error_code(std::errc::permission_denied), "cannot create out")),
       false, "I/O error: cannot create out"},
  };
  for (const Case& c : cases) {
    sink_->lines.clear();
    // Set again on each pass so that the substitute returns the outcome of the current case.
    app().services.extract_archive = [&](const std::string& archive, const std::optional<std::string>& dest) {
      EXPECT_EQ(archive, "a.tar");
      EXPECT_EQ(dest, std::optional<std::string>("out"));
      return c.outcome;
    };
    EXPECT_EQ(run({"--json", "extract", "a.tar", "out"}), c.success ? 0 : 1);
    const auto j = only_json();
    EXPECT_EQ(j["event"], "result");
    EXPECT_EQ(j["subcommand"], "extract");
    EXPECT_EQ(j["target"], "a.tar");
    EXPECT_EQ(j["success"], c.success);
    EXPECT_EQ(j["exit_code"], c.success ? 0 : 1);
    // The key has to be absent when there is no text, not present with null: contains is also true
    // for a null value.
    EXPECT_EQ(j.contains("error"), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(j["error"], *c.error);
    }
  }
}

// Puts the real extract_with_postprocess behind the service and runs it on paths under the
// fixture's home. A plain text file fails without an error text, while a bad destination and a
// directory each give one.
TEST_F(Dispatcher, ExtractThroughPostProcessing) {
  app().services.extract_archive = &extract_with_postprocess;
  const std::string notes = (home_.path() / "notes.txt").string();
  write_file(notes, "not an archive");
  EXPECT_EQ(run({"--json", "extract", notes}), 1);
  auto j = only_json();
  EXPECT_EQ(j["success"], false);
  EXPECT_FALSE(j.contains("error"));

  sink_->lines.clear();
  // The destination lies beneath a regular file, so it cannot be created as a directory. The
  // system's reason, "Not a directory", has to end the message.
  EXPECT_EQ(run({"--json", "extract", notes, notes + "/sub"}), 1);
  j = only_json();
  EXPECT_EQ(j["event"], "result");
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["error"], "I/O error: cannot extract into " + notes + "/sub: Not a directory");

  // A directory is never extracted; the record names it and says why.
  const std::string folder = (home_.path() / "folder.zip").string();
  // The folder's name ends in .zip, so the refusal must come from what the path is and not from
  // its suffix.
  std::filesystem::create_directories(folder);
  sink_->lines.clear();
  EXPECT_EQ(run({"--json", "extract", folder}), 1);
  j = only_json();
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["error"], folder + " is a directory, not an archive");
  EXPECT_EQ(j["exit_code"], 1);
}

TEST_F(Dispatcher, PipRunsTheFirstPackageAndPassesItsStatusOn) {
  std::vector<std::pair<std::string, bool>> runs;
  // The substitute reports a failed run with status 3 and an error text, which lets the checks
  // below tell the command's return value from the record's exit_code.
  app().services.pip_command = [&](App&, bool, const std::string& package, bool upgrade) {
    runs.emplace_back(package, upgrade);
    return Result<PackageRunResult>(PackageRunResult{"", std::string("hash mismatch"), 3, false});
  };
  EXPECT_EQ(run({"--json", "pip", "install", "a", "b"}), 3);
  // Two packages were given but only "a" is run, as "pip:a" and without upgrade; "b" is dropped
  // without a message.
  EXPECT_EQ(runs, (std::vector<std::pair<std::string, bool>>{{"pip:a", false}}));
  const auto j = only_json();
  EXPECT_EQ(j["target"], "pip:a");
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["error"], "hash mismatch");
  // The two codes differ on purpose: run returns the package's own 3, while the record holds 1 for
  // any failure of this kind.
  EXPECT_EQ(j["exit_code"], 1);

  sink_->lines.clear();
  // An action other than install is a usage error with status 2. The run count stays at 1, so the
  // service was not called again.
  EXPECT_EQ(run({"--json", "pip", "list"}), 2);
  EXPECT_EQ(only_json()["message"], "use `korvel pip install <package>`");
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(Dispatcher, BrewActionsAndTheListUsageError) {
  std::vector<std::pair<std::string, BrewOperation>> runs;
  app().services.brew_command = [&](App&, bool, const std::string& formula, BrewOperation op) {
    runs.emplace_back(formula, op);
    return Result<PackageRunResult>(PackageRunResult{"", std::nullopt, 0, true});
  };
  EXPECT_EQ(run({"brew", "upgrade"}), 0);
  // Upgrade without a formula passes an empty name on, so nothing follows the dash in the text
  // line, yet the space after it stays.
  EXPECT_EQ(lines(), (std::vector<std::string>{"result: success \u2014 \n"}));
  EXPECT_EQ(run({"brew", "install", "wget"}), 0);
  EXPECT_EQ(runs, (std::vector<std::pair<std::string, BrewOperation>>{
                      {"", BrewOperation::Upgrade}, {"wget", BrewOperation::Install}}));

  sink_->lines.clear();
  // An unknown action gives status 2 and must not reach the service, so the count stays at the two
  // runs made above.
  EXPECT_EQ(run({"--json", "brew", "foo"}), 2);
  EXPECT_EQ(only_json()["message"], "use `korvel brew install <formula>`");
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(Dispatcher, HashGivesTheFiveDigestsInKeyOrder) {
  std::filesystem::create_directories(home() / "dir");
  write_file(home() / "dir" / "a.bin", "abc");
  const std::string operand = (home() / "dir" / "a.bin").string();
  EXPECT_EQ(run({"--json", "hash", operand}), 0);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(key_order(lines()[0]),
            (std::vector<std::string>{"event", "timestamp", "file", "filename", "size", "duration", "hashes"}));
  const auto j = only_json();
  EXPECT_EQ(j["file"], operand);
  EXPECT_EQ(j["filename"], "a.bin");
  EXPECT_EQ(j["size"], 3);
  // A plain nlohmann::json object sorts its keys, and the expected order is also alphabetical, so
  // it would pass whatever order was written. ordered_json keeps the order of the text.
  const nlohmann::ordered_json hashes = nlohmann::ordered_json::parse(lines()[0])["hashes"];
  std::vector<std::string> names;
  for (auto& [k, v] : hashes.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"blake2b", "md5", "sha1", "sha256", "sha512"}));
  // These are the well-known digests of the three bytes "abc". For blake2b and sha512 only the
  // presence and place of the key are checked.
  EXPECT_EQ(hashes["md5"], "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hashes["sha1"], "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hashes["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Dispatcher, HashOfAnUnreadableFileIsOneErrorRecord) {
  EXPECT_EQ(run({"--json", "hash", (home() / "missing.bin").string()}), 1);
  const auto j = only_json();
  EXPECT_EQ(j["event"], "error");
  // Only the prefix is fixed; the rest of the message is not compared, and a mismatch prints the
  // whole record.
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("I/O error: ")) << j.dump();
}

TEST(HashDisplayName, LastComponentOrTheOperand) {
  // A trailing slash and "." parts are skipped, so "dir/./" gives "dir". Where the last real part
  // is ".." or no part is left, as in "dir/..", "/" and ".", the operand comes back unchanged. A
  // ".." earlier in the path does no harm: "../x" gives "x".
  const std::pair<std::string, std::string> cases[] = {
      {"dir/a.bin", "a.bin"}, {"a.bin", "a.bin"},   {"dir/sub/", "sub"}, {"dir/./", "dir"},
      {"/", "/"},             {"dir/..", "dir/.."}, {".", "."},          {"../x", "x"},
  };
  for (const auto& [operand, expected] : cases) EXPECT_EQ(hash_display_name(operand), expected) << operand;
}

TEST_F(Dispatcher, TuiPrintsNothingAndVersionWritesTheLine) {
  EXPECT_EQ(run({"tui"}), 0);
  EXPECT_TRUE(lines().empty());
  // The version arm is called directly with a context built by hand. It writes plain text even
  // though the third field is true, a setting under which the throttle arm writes JSON.
  CommandContext ctx{app(), cli_, true};
  EXPECT_EQ(run_version_arm(ctx), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"fanfetch (korvel) v1.1.0\n"}));
}

}  // namespace
}  // namespace korvel::test
