#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/text.h"
#include "platform/clock.h"
#include "platform/program_interpreter.h"

extern char** environ;

namespace korvel {

namespace {

Outcome cannot_start(const std::string& program, int err) {
  return Outcome::missing_dependency("cannot start " + program + ": " + std::strerror(err));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The inherited environment without the cleared variables, with the CommandSpec's
// pairs set on top, later pairs winning.
std::vector<std::string> child_environment(const CommandSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const bool cleared = std::any_of(spec.cleared_prefixes.begin(), spec.cleared_prefixes.end(),
                                     [&](const std::string& prefix) { return entry.starts_with(prefix); });
    if (!cleared) env.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.env) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    env.push_back(prefix + value);
  }
  return env;
}

struct Pipe {
  int fds[2] = {-1, -1};
  bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
  ~Pipe() {
    close_fd(fds[0]);
    close_fd(fds[1]);
  }
};

// Everything the child needs between fork and exec, made before the fork:
// the child may only make system calls (another thread may hold a lock).
struct ChildStart {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* dir = nullptr;  // null: stay where korvel runs
  int in = -1;                // -1: /dev/null
  int out = -1;               // -1: where stderr goes
  int err = -1;               // -1: korvel's own
  int inherited = -1;         // becomes kChildInheritedFd
  int report = -1;            // close-on-exec: gets errno when exec fails
  bool own_group = false;
  pid_t parent = -1;
};

// `fd` as descriptor `target`, open across exec.
bool place_fd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void child_failed(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side of the start; never returns. It dies with the thread
// that started it (SIGKILL: nothing it does can keep it alive), and when
// that thread ended before the request was made, it ends at once.
[[noreturn]] void exec_child(ChildStart s) {
  if (s.own_group && ::setpgid(0, 0) != 0) child_failed(s.report, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(s.report, errno);
  if (::getppid() != s.parent) ::_exit(127);
  // Default dispositions and no blocked signal: korvel ignores SIGPIPE, and
  // a thread of its pool runs with every signal blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Descriptors that are to land on 0-3 are moved out of the way first, so
  // none is overwritten before it is placed.
  for (int* fd : {&s.in, &s.out, &s.err, &s.inherited, &s.report}) {
    if (*fd >= 0 && *fd <= kChildInheritedFd) {
      *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, kChildInheritedFd + 1);
      if (*fd < 0) child_failed(s.report, errno);
    }
  }
  if (s.in < 0) {
    s.in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (s.in < 0) child_failed(s.report, errno);
  }
  if (!place_fd(s.in, 0)) child_failed(s.report, errno);
  if (s.err >= 0 && !place_fd(s.err, 2)) child_failed(s.report, errno);
  if (!place_fd(s.out >= 0 ? s.out : 2, 1)) child_failed(s.report, errno);
  if (s.inherited >= 0 && !place_fd(s.inherited, kChildInheritedFd)) child_failed(s.report, errno);
  if (s.dir && ::chdir(s.dir) != 0) child_failed(s.report, errno);
  ::execve(s.program, s.argv, s.envp);
  child_failed(s.report, errno);
}

}  // namespace

std::optional<std::string> find_in_path(const std::string& program, const std::string& path_env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  while (start <= path_env.size()) {
    std::size_t end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    std::string dir = path_env.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  return find_in_path(program, path ? path : "");
}

int exit_code_from_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const CommandSpec& spec, ChildStdin in,
                                                          ChildStderr err) {
  std::error_code ec;
  auto child = spawn(spec, in, err, ec);
  if (!child) return cannot_start(spec.program, ec.value());
  return child;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const CommandSpec& spec, ChildStdin in,
                                                  ChildStderr err, std::error_code& ec) {
  return spawn(spec, ChildSetup{.in = in, .err = err}, ec);
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const CommandSpec& spec, const ChildSetup& setup,
                                                  std::error_code& ec) {
  const ChildStdin in = setup.in;
  const ChildStderr err = setup.err;
  const bool pipe_out = setup.out == ChildStdout::Pipe;
  auto fail = [&](int e) {
    ec = std::error_code(e, std::system_category());
    return nullptr;
  };
  auto resolved = find_in_path(spec.program);
  if (!resolved) return fail(ENOENT);
  // The child enters its directory before the program is started: a path
  // found relative to ours (a relative PATH entry, or a name so given) is
  // made absolute while it still names what was found, and the program is
  // told that path as its name (an interpreter finds its environment from it).
  std::string program_name = spec.program;
  if (spec.current_dir && !resolved->starts_with('/')) {
    std::error_code cwd_ec;
    const std::filesystem::path full = std::filesystem::absolute(*resolved, cwd_ec);
    if (cwd_ec) return fail(cwd_ec.value());
    resolved = full.string();
    program_name = *resolved;
  }

  Pipe in_pipe, out_pipe, err_pipe, exec_report;
  if ((in == ChildStdin::Pipe && !in_pipe.open()) || (pipe_out && !out_pipe.open()) ||
      (err == ChildStderr::Pipe && !err_pipe.open()) || !exec_report.open()) {
    return fail(errno);
  }

  std::vector<std::string> args{program_name};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildStart start;
  start.program = resolved->c_str();
  start.argv = argv.data();
  start.envp = envp.data();
  start.dir = spec.current_dir ? spec.current_dir->c_str() : nullptr;
  start.in = in == ChildStdin::Pipe ? in_pipe.fds[0] : -1;
  start.out = pipe_out ? out_pipe.fds[1] : -1;
  start.err = err == ChildStderr::Pipe ? err_pipe.fds[1] : -1;
  start.inherited = setup.inherited_fd;
  start.report = exec_report.fds[1];
  start.own_group = setup.own_process_group;
  start.parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno);
  if (pid == 0) exec_child(start);
  close_fd(exec_report.fds[1]);
  // The report pipe closes unread when the program has started; else it
  // carries the error that stopped it.
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(exec_report.fds[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(n == sizeof exec_error ? exec_error : EIO);
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->own_group_ = setup.own_process_group;
  if (in == ChildStdin::Pipe) std::swap(child->stdin_fd_, in_pipe.fds[1]);
  if (pipe_out) std::swap(child->stdout_fd_, out_pipe.fds[0]);
  if (err == ChildStderr::Pipe) std::swap(child->stderr_fd_, err_pipe.fds[0]);
  ec.clear();
  return child;
}

ChildProcess::~ChildProcess() {
  close_stdin();
  close_stdout();
  close_stderr();
  if (!exit_code_) {
    kill();
    wait();
  }
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

std::optional<int> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) exit_code_ = exit_code_from_wait_status(status);
  return exit_code_;
}

int ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  exit_code_ = r == pid_ ? exit_code_from_wait_status(status) : -1;
  return *exit_code_;
}

int ChildProcess::wait_or_kill(std::chrono::milliseconds grace) {
  const auto deadline = real_clock()->steady_now() + grace;
  while (real_clock()->steady_now() < deadline) {
    if (auto code = try_wait()) return *code;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
  return wait();
}

void ChildProcess::kill() {
  if (!exit_code_ && pid_ > 0) ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

Result<std::optional<RawChildOutput>> collect_child_output(
    ChildProcess& child, std::optional<std::chrono::steady_clock::time_point> deadline,
    std::size_t output_limit) {
  constexpr auto kExitPoll = std::chrono::milliseconds(10);
  // Milliseconds poll may wait: up to the deadline (-1 without one), or one
  // exit-poll step once the pipes have ended and only the exit status is missing.
  auto wait_ms = [&](bool pipes_open) -> int {
    if (!deadline) return pipes_open ? -1 : static_cast<int>(kExitPoll.count());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - real_clock()->steady_now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, pipes_open ? 60000 : kExitPoll.count()));
  };
  RawChildOutput result;
  char buf[65536];
  for (;;) {
    const bool pipes_open = child.stdout_fd() >= 0 || child.stderr_fd() >= 0;
    if (!pipes_open) {
      if (!deadline) {
        result.exit_code = child.wait();
        return std::optional<RawChildOutput>(std::move(result));
      }
      if (auto code = child.try_wait()) {
        result.exit_code = *code;
        return std::optional<RawChildOutput>(std::move(result));
      }
    }
    if (deadline && real_clock()->steady_now() >= *deadline) return std::optional<RawChildOutput>();
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    if (::poll(fds, 2, wait_ms(pipes_open)) < 0) {
      if (errno == EINTR) continue;
      return Outcome::io(std::error_code(errno, std::system_category()));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      std::string& kept = i == 0 ? result.out : result.err;
      if (n > 0) kept.append(buf, static_cast<std::size_t>(n));
      const bool full = output_limit > 0 && kept.size() >= output_limit;
      if (full) kept.resize(output_limit);
      if (full || n == 0 || (n < 0 && errno != EINTR)) i == 0 ? child.close_stdout() : child.close_stderr();
    }
  }
}

Result<CommandOutput> SystemProcessRunner::run_process(const CommandSpec& spec) {
  // A child with a time limit leads its own process group, so that killing it
  // also ends what it started (and nothing keeps its pipes open).
  std::error_code ec;
  auto child = ChildProcess::spawn(
      spec, ChildSetup{.in = ChildStdin::Closed, .own_process_group = spec.time_limit.has_value()}, ec);
  if (!child) return cannot_start(spec.program, ec.value());
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (spec.time_limit) deadline = real_clock()->steady_now() + *spec.time_limit;
  auto collected = collect_child_output(*child, deadline, spec.output_limit);
  if (!collected) return cannot_start(spec.program, collected.error().io_error().value());
  CommandOutput result;
  if (!*collected) {
    child->kill();
    result.exit_code = child->wait();
    result.timed_out = true;
    return result;
  }
  result.exit_code = (*collected)->exit_code;
  result.stdout_text = utf8_lossy((*collected)->out);
  result.stderr_text = utf8_lossy((*collected)->err);
  return result;
}

}  // namespace korvel
