// The human-readable progress of a download as the user sees it: on a terminal
// each progress text replaces the one before (carriage return and erase-line),
// and a line feed ends it before any other line; into a file (or a pipe) every
// progress text stays a line of its own, byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "download_harness.h"
#include "pseudo_terminal.h"
#include "support/test_server.h"

namespace korvel::test {
namespace {

const std::string kRedraw = "\r\x1b[K";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool is_progress_text(const std::string& s) {
  return s.starts_with("  slow.bin [") && s.find(" ETA ") != std::string::npos;
}

// Whether a progress text shows a finished transfer: 100 %, the size on both
// sides of the size pair, and a rate above nothing.
bool shows_finished(const std::string& s) {
  const std::size_t at = s.find("100.0%  ");
  if (at == std::string::npos) return false;
  const std::string rest = s.substr(at + 8);
  const std::size_t slash = rest.find(" / "), end = rest.find("  ");
  if (slash == std::string::npos || end == std::string::npos || end < slash) return false;
  const std::string done = rest.substr(0, slash), total = rest.substr(slash + 3, end - slash - 3);
  return done == total && !rest.substr(end + 2).starts_with("0 B/s");
}

class ProgressDisplay : public ::testing::Test {
 protected:
  static nlohmann::json scenario() {
    nlohmann::json s;
    s["routes"]["/slow.bin"] = {{"body_size", 300000}, {"rate", 150000}};
    s["routes"]["/tiny.bin"] = {{"body_size", 12}};
    return s;
  }

  std::vector<std::string> args(const std::string& out_dir) const {
    return {"--connections", "1", "--output", out_dir, server_.url("/slow.bin")};
  }

  // Runs korvel with standard output on a pseudo-terminal in raw mode (so the
  // bytes arrive as written) and returns what the terminal received.
  std::string run_on_terminal(const std::vector<std::string>& korvel_args, int& status) {
    PseudoTerminal pty(/*raw=*/true);
    std::vector<std::string> argv_text = {KorvelEnv::binary()};
    argv_text.insert(argv_text.end(), korvel_args.begin(), korvel_args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string home = env_.home().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pty.slave, STDOUT_FILENO);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, STDIN_FILENO);
      ::close(pty.master);
      ::close(pty.slave);
      ::setenv("KORVEL_HOME", home.c_str(), 1);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("PATH", kSystemPath, 1);
      ::setenv("KORVEL_MEDIA_WORKER", (home + "/no-media-worker").c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pty.close_slave();
    std::string shown;
    char buf[4096];
    for (;;) {
      pollfd p{pty.master, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = ::read(pty.master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the program's end of the terminal is closed
      shown.append(buf, static_cast<std::size_t>(n));
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return shown;
  }

  TestServer server_{scenario()};
  KorvelEnv env_;
};

TEST_F(ProgressDisplay, OnATerminalProgressIsRedrawnInPlace) {
  int status = -1;
  const std::string shown = run_on_terminal(args((env_.work() / "tty").string()), status);
  ASSERT_EQ(status, 0) << shown;
  ASSERT_TRUE(shown.ends_with("\n")) << shown;
  const auto lines = split_lines(shown);
  ASSERT_GE(lines.size(), 3u) << shown;
  EXPECT_TRUE(lines.front().starts_with("target: ")) << shown;
  EXPECT_TRUE(lines.back().starts_with("result: success")) << shown;
  std::size_t redrawn = 0;
  for (const std::string& line : lines) {
    if (!line.starts_with("  slow.bin [")) {
      EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
      continue;
    }
    // One screen line: the first progress text, then each later one after the
    // carriage return and erase-line that clear the one before.
    std::size_t start = 0;
    for (std::size_t at; (at = line.find(kRedraw, start)) != std::string::npos;
         start = at + kRedraw.size(), ++redrawn) {
      EXPECT_TRUE(is_progress_text(line.substr(start, at - start))) << line.substr(start, at - start);
    }
    EXPECT_TRUE(is_progress_text(line.substr(start))) << line.substr(start);
  }
  EXPECT_GE(redrawn, 5u) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), static_cast<long>(lines.size()));
  // What stays on the screen above the result is the finished transfer.
  const std::string& screen = lines[lines.size() - 2];
  const std::size_t last = screen.rfind(kRedraw);
  EXPECT_TRUE(shows_finished(last == std::string::npos ? screen : screen.substr(last + kRedraw.size())))
      << screen;
}

// The last sample of a transfer is up to a tick old: a tiny file's may show no
// byte yet, and a slow one's a part of the file at no speed. What is drawn last,
// right before the result, is the finished transfer.
TEST_F(ProgressDisplay, TheLastProgressBeforeTheResultIsTheFinishedTransfer) {
  struct Case {
    const char* path;
    const char* connections;
  };
  for (const Case c : {Case{"/tiny.bin", "1"}, Case{"/slow.bin", "2"}}) {
    SCOPED_TRACE(c.path);
    const std::string out_dir = (env_.work() / (std::string("c") + c.connections)).string();
    KorvelRun run = env_.run({"--connections", c.connections, "--output", out_dir, server_.url(c.path)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto lines = split_lines(run.out);
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_TRUE(lines.back().starts_with("result: success")) << run.out;
    EXPECT_TRUE(shows_finished(lines[lines.size() - 2])) << run.out;
  }
}

TEST_F(ProgressDisplay, InAFileEveryProgressTextIsALine) {
  KorvelRun run = env_.run(args((env_.work() / "pipe").string()));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find_first_of("\r\x1b"), std::string::npos) << run.out;
  const auto lines = split_lines(run.out);
  ASSERT_TRUE(run.out.ends_with("\n"));
  std::size_t progress = 0;
  for (const std::string& line : lines) progress += is_progress_text(line);
  EXPECT_GE(progress, 5u) << run.out;
  EXPECT_EQ(progress + 2, lines.size()) << run.out;  // the target and result lines besides
}

}  // namespace
}  // namespace korvel::test
