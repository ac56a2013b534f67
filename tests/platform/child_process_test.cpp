/*
 * Runs real shell commands through the process runner and the lower-level child handle, and checks
 * what comes back: output text, exit code, environment, working directory and process lifetime.
 * The runner tests hand over a command description and get one finished result. The child-handle
 * tests take the steps apart: spawn, collect output up to a deadline, kill, then wait. Tests that
 * start a background process have the shell write its pid to a file, so that its end can be
 * checked after the shell itself is dead.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <vector>
#include <thread>

#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

CommandSpec sh(std::string script) { return {"sh", {"-c", std::move(script)}, {}, std::nullopt}; }

TEST(SystemProcessRunner, CapturesBothStreamsAndExitCode) {
  SystemProcessRunner runner;
  auto out = runner.run_process(sh("printf out; printf err >&2; exit 7"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->stdout_text, "out");
  EXPECT_EQ(out->stderr_text, "err");
  EXPECT_EQ(out->exit_code, 7);
}

TEST(SystemProcessRunner, MissingProgramIsMissingDependency) {
  SystemProcessRunner runner;
  auto out = runner.run_process({"korvel-no-such-program", {}, {}, std::nullopt});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), OutcomeKind::MissingDependency);
  EXPECT_EQ(out.error().message(), "cannot start korvel-no-such-program: No such file or directory");
}

TEST(SystemProcessRunner, SignalDeathIsNegative) {
  SystemProcessRunner runner;
  // "$$" is the shell's own pid, so the shell itself dies by signal 9 and the result is the
  // negated signal number, -9, which no normal exit status can equal.
  auto out = runner.run_process(sh("kill -9 $$"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_code, -9);
}

TEST(SystemProcessRunner, InvalidUtf8IsReplaced) {
  SystemProcessRunner runner;
  // The shell's printf turns the octal escape into the single byte 0xFF, which is never valid in
  // UTF-8; one U+FFFD stands in its place and the neighbouring letters survive.
  auto out = runner.run_process(sh("printf 'a\\377b'"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "a\ufffdb");
}

TEST(SystemProcessRunner, LargeOutputOnBothPipesDoesNotBlock) {
  SystemProcessRunner runner;
  // Each 300000-byte burst is larger than a default Linux pipe (64 KiB), and stderr comes first. A
  // reader that drained stdout to its end before touching stderr would leave the child stuck in
  // the first head.
  auto out = runner.run_process(
      sh("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text.size(), 300000u);
  EXPECT_EQ(out->stderr_text.size(), 600000u);
}

TEST(SystemProcessRunner, StdinIsEmptyAndLaterEnvPairWins) {
  SystemProcessRunner runner;
  // cat ends only at end of file, so an open stdin would hang the test and any inherited input
  // would show up before "second".
  CommandSpec spec = sh("cat; printf \"$KRV_X\"");
  spec.env = {{"KRV_X", "first"}, {"KRV_X", "second"}};
  auto out = runner.run_process(spec);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "second");
}

TEST(SystemProcessRunner, RunsInGivenDirectory) {
  test::TempDir dir;
  SystemProcessRunner runner;
  CommandSpec spec = sh("pwd");
  spec.current_dir = dir.path().string();
  auto out = runner.run_process(spec);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

// A child runs where korvel runs and inherits every variable byte for byte:
// relative entries, empty entries (the current directory, to whoever reads
// them) and a list with nothing in it mean for the child what they meant to
// the user who set them.
TEST(SystemProcessRunner, AChildRunsWhereKorvelRunsWithTheEnvironmentAsItIs) {
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"PATH", "bin::/usr/bin:/bin:"},   {"PYTHONPATH", ":../pp::lib:"},
      {"LD_PRELOAD", "./a.so libb.so"}, {"LD_AUDIT", "../aud.so"},
      {"OPENSSL_CONF", "../ossl.cnf"},  {"BASH_ENV", "env.sh"},
      {"TMPDIR", "tmp"},                {"LD_LIBRARY_PATH", ""},
      {"HOME", "."},
  };
  // Held until the test ends, because the variables must still be set when the child starts after
  // the loop.
  std::vector<std::unique_ptr<test::ScopedEnv>> set;
  std::string script = "pwd -P";
  for (const auto& c : cases) {
    set.push_back(std::make_unique<test::ScopedEnv>(c.name, c.value));
    // "${NAME-unset}" without a colon gives "unset" only for a missing variable, so the empty
    // LD_LIBRARY_PATH prints as [] and differs from one that was dropped.
    script += std::string("; printf '%s=[%s]\\n' ") + c.name + " \"${" + c.name + "-unset}\"";
  }
  // The absolute path keeps the shell's own start independent of the altered PATH. Only stdout is
  // compared, since the dynamic loader may complain on stderr about preload entries it cannot
  // find.
  auto out = SystemProcessRunner().run_process({"/bin/sh", {"-c", script}, {}, std::nullopt});
  ASSERT_TRUE(out.ok()) << out.error().text();
  std::string expected = std::filesystem::canonical(std::filesystem::current_path()).string() + "\n";
  for (const auto& c : cases) expected += std::string(c.name) + "=[" + c.value + "]\n";
  EXPECT_EQ(out->stdout_text, expected);
}

TEST(FindInPath, SkipsEmptyEntriesAndNonExecutables) {
  test::TempDir dir;
  const auto tool = dir / "krvtool";
  test::write_file(tool, "#!/bin/sh\n");
  EXPECT_FALSE(find_in_path("krvtool", ":" + dir.path().string()));  // not executable yet
  ::chmod(tool.c_str(), 0755);
  EXPECT_EQ(find_in_path("krvtool", "::" + dir.path().string()), tool.string());
  std::filesystem::create_directory(dir / "sub");
  // A directory normally has execute bits too, so the mode alone would match it; the search must
  // go on to the regular file in the next entry.
  std::filesystem::create_directory(dir / "sub" / "krvtool");
  EXPECT_EQ(find_in_path("krvtool", (dir / "sub").string() + ":" + dir.path().string()),
            tool.string());
  EXPECT_FALSE(find_in_path("krvtool", ""));
}

TEST(ChildProcess, DestructorKillsAndReapsALingeringChild) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::start(sh("sleep 30"), ChildStdin::Pipe);
    ASSERT_TRUE(child.ok());
    pid = (*child)->pid();
  }
  // Signal 0 still succeeds for a zombie, so this fails unless the child was waited for as well as
  // killed.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}

TEST(ChildProcess, StdoutCanGoWhereStderrGoes) {
  std::error_code ec;
  auto child = ChildProcess::spawn(sh("printf out; printf err >&2"),
                                   ChildSetup{.in = ChildStdin::Closed, .err = ChildStderr::Pipe,
                                              .out = ChildStdout::ToStderr},
                                   ec);
  ASSERT_TRUE(child) << ec.message();
  EXPECT_EQ(child->stdout_fd(), -1);
  auto collected = collect_child_output(*child, std::nullopt);
  ASSERT_TRUE(collected.ok() && collected->has_value());
  EXPECT_EQ((*collected)->out, "");
  // Both streams share one pipe, so the text keeps the order in which the shell wrote it.
  EXPECT_EQ((*collected)->err, "outerr");
}

TEST(ChildProcess, CollectingStopsAtTheDeadlineAndKillEndsTheWholeGroup) {
  test::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  std::error_code ec;
  // "$!" is the pid of the background sleep, and wait keeps the shell alive beside it. Both hold
  // the output pipes open, so collecting cannot finish by end of file before the deadline.
  auto child = ChildProcess::spawn(sh("sleep 30 & echo $! > " + pid_file + "; wait"),
                                   ChildSetup{.in = ChildStdin::Closed, .err = ChildStderr::Pipe,
                                              .out = ChildStdout::Pipe, .own_process_group = true},
                                   ec);
  ASSERT_TRUE(child) << ec.message();
  const auto started = std::chrono::steady_clock::now();
  auto collected = collect_child_output(*child, started + std::chrono::milliseconds(200));
  ASSERT_TRUE(collected.ok());
  // An ok result without a value means the deadline passed, as distinct from an error.
  EXPECT_FALSE(collected->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  child->kill();
  EXPECT_EQ(child->wait(), -9);
  const pid_t grandchild = std::stoi(test::read_file(dir / "pid"));
  int alive = 0;
  // The sleep is not this process's child, so it cannot be waited for here. The poll gives it up
  // to 100 * 10 ms, and may use all of it if the dead process stays a zombie.
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    alive = i;
  }
  // The line starts with pid, name in parentheses and state. If the process is gone the open fails
  // and state stays empty; "Z" means dead but not yet reaped.
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid_text, comm, state;
  stat >> pid_text >> comm >> state;
  EXPECT_TRUE(state.empty() || state == "Z") << "still running after " << alive * 10 << " ms";
}

TEST(SystemProcessRunner, ATimeLimitKillsTheChildAndWhatItStarted) {
  test::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  CommandSpec spec = sh("echo started; sleep 30 & echo $! > " + pid_file + "; wait");
  spec.time_limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto out = SystemProcessRunner().run_process(spec);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, -9);
  // "started" was written before the limit struck, yet a timed-out run returns no partial output.
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_TRUE(test::ends_soon(std::stoi(test::read_file(dir / "pid")))) << "the grandchild outlived the time limit";

  spec = sh("printf quick");
  spec.time_limit = std::chrono::seconds(30);
  out = SystemProcessRunner().run_process(spec);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->stdout_text, "quick");
}

// A child writing without end keeps the first bytes of each output and then
// meets a closed pipe; without a time limit the run still ends.
TEST(SystemProcessRunner, AnOutputLimitEndsAChildThatWritesWithoutEnd) {
  CommandSpec spec = sh("yes out & yes err >&2");
  spec.output_limit = 1000;
  auto out = SystemProcessRunner().run_process(spec);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_FALSE(out->timed_out);
  // The shell's status is that of the foreground yes, which may die by SIGPIPE or exit on a write
  // error, so only a nonzero code is expected.
  EXPECT_NE(out->exit_code, 0);
  // The limit counts for each stream separately, and the kept text is cut at exactly 1000 bytes,
  // here 250 lines of "out".
  EXPECT_EQ(out->stdout_text.size(), 1000u);
  EXPECT_EQ(out->stderr_text.size(), 1000u);
  EXPECT_TRUE(out->stdout_text.starts_with("out\nout\n"));
}

}  // namespace
}  // namespace korvel
