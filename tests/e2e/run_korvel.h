// Runs the korvel binary as a child process with a chosen environment,
// standard input and working directory, and collects its exit status and both
// outputs. Everything the child sees of its environment is set here: the
// variables given replace or remove inherited ones, and PATH is the system's
// unless given.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/system_path.h"

namespace korvel::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::string input;
  std::optional<std::string> cwd;
  bool close_stdout = false;  // the reader of stdout is gone before the child writes
  // A program (absolute path) with its arguments that starts the binary, such
  // as one that runs it as another user.
  std::vector<std::string> launcher;
  // Past this the child is killed (status 128 + 9) and what it wrote so far kept.
  std::optional<std::chrono::milliseconds> time_limit;
};

inline std::string korvel_binary() { return std::string(KORVEL_BINARY_DIR) + "/korvel"; }

inline RunResult run_korvel(const std::vector<std::string>& args, const RunOptions& options = {}) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_text = options.launcher;
  argv_text.push_back(korvel_binary());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const std::string binary = argv_text.front();
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (options.close_stdout) ::close(out[0]);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setenv("PATH", kSystemPath, 1);
    for (const auto& [name, value] : options.env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The input is small: write it all, then end it.
  std::size_t off = 0;
  while (off < options.input.size()) {
    const ssize_t n = ::write(in[1], options.input.data() + off, options.input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(in[1]);

  RunResult r;
  int fds[2] = {options.close_stdout ? -1 : out[0], err[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit.value_or(std::chrono::hours(24));
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = left.count() > 0 ? ::poll(p, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60000))) : 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      for (int& fd : fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

}  // namespace korvel::test
