// Child processes started from an argument vector (never through a shell), with
// their standard streams on close-on-exec pipes, and the blocking ProcessRunner
// that runs a program to its end and captures both outputs.
//
// Error conventions: starting a program returns Result<...>; a program that cannot
// be started is MissingDependency "cannot start {program}: {system error}". A child
// ended by a signal reports exit code -(signal number). ChildProcess kills and reaps
// its child (with its whole process group when it leads one) when destroyed, so
// no child outlives its owner; and every child is killed by the kernel when
// the thread that started it ends, so none outlives korvel, however korvel ends.
//
// A child runs in korvel's own working directory, the user's, unless its CommandSpec
// names another, with korvel's environment as it is apart from the CommandSpec's
// cleared and set variables: every relative path in any variable means for the
// child what it meant in the user's shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/outcome.h"

namespace korvel {

struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::optional<std::string> current_dir;                 // none: korvel's own
  // Bounds of a run through a ProcessRunner, none by default. Past time_limit
  // the child is killed together with whatever it started; of each output only
  // the first output_limit bytes (0: all) are kept, and its pipe is closed
  // after them, so a child writing without end meets a broken pipe.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  std::size_t output_limit = 0;
  // Inherited variables whose names begin with one of these are left out
  // (before `env` is set): settings of the program that must not reach it.
  std::vector<std::string> cleared_prefixes = {};
};

struct CommandOutput {
  std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD
  std::string stderr_text;
  int exit_code = 0;
  bool timed_out = false;  // killed when the spec's time limit passed; both texts empty
};

// Finds `program` along PATH (empty entries are skipped: they would mean the
// current directory). A name with a '/' is returned unchanged. nullopt when no
// executable regular file of that name is found.
std::optional<std::string> find_in_path(const std::string& program, const std::string& path_env);
std::optional<std::string> find_in_path(const std::string& program);

// Decodes a waitpid status: the exit code, or -(signal) for a signal death.
int exit_code_from_wait_status(int status);

enum class ChildStdin { Closed, Pipe };
enum class ChildStderr { Pipe, Inherit };
// ToStderr sends the child's standard output to our standard error, for tools
// whose chatter must not mix with our own standard output.
enum class ChildStdout { Pipe, ToStderr };

struct ChildSetup {
  ChildStdin in = ChildStdin::Closed;
  ChildStderr err = ChildStderr::Pipe;
  ChildStdout out = ChildStdout::Pipe;
  // The child leads a new process group, so that kill() also ends whatever
  // it started (a daemon holding our pipes, for instance).
  bool own_process_group = false;
  // A descriptor the child receives as kChildInheritedFd (-1: none), for a
  // program that must be handed a directory it cannot be handed by name.
  int inherited_fd = -1;
};

inline constexpr int kChildInheritedFd = 3;

class ChildProcess {
 public:
  // Starts the program. stdout is always piped; stdin is an empty (closed)
  // stream or a pipe the caller writes; stderr is piped or inherited.
  // Failure: MissingDependency "cannot start {program}: {system error}".
  static Result<std::unique_ptr<ChildProcess>> start(const CommandSpec& spec, ChildStdin in,
                                                     ChildStderr err = ChildStderr::Pipe);
  // The same, reporting the bare system error so callers can word their own message.
  static std::unique_ptr<ChildProcess> spawn(const CommandSpec& spec, ChildStdin in,
                                             ChildStderr err, std::error_code& ec);
  static std::unique_ptr<ChildProcess> spawn(const CommandSpec& spec, const ChildSetup& setup,
                                             std::error_code& ec);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Pipe ends owned by this object (-1 once closed or when not piped).
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Non-blocking check; the exit code once the child has ended.
  std::optional<int> try_wait();
  // Blocks until the child ends.
  int wait();
  // Waits up to `grace` for the child to end, then kills it; always reaps.
  int wait_or_kill(std::chrono::milliseconds grace);
  // SIGKILL to the child, or to its whole process group when it leads one.
  void kill();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  bool own_group_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> exit_code_;
};

// What a child left in its pipes, as raw bytes, and its exit code.
struct RawChildOutput {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// Reads the child's piped outputs together (a child filling one pipe cannot
// block) until both end, then reaps the child. With a deadline, nullopt when
// it passed before the pipes ended and the child exited; the child is then
// left running for the caller to kill. With an output limit, each output keeps
// that many bytes and its pipe is closed once they are read. A failed poll is
// an Io outcome.
Result<std::optional<RawChildOutput>> collect_child_output(
    ChildProcess& child, std::optional<std::chrono::steady_clock::time_point> deadline,
    std::size_t output_limit = 0);

// The shared starter of outside programs.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Blocks until the child has ended and both outputs are read, or until the
  // spec's time limit has passed.
  virtual Result<CommandOutput> run_process(const CommandSpec& spec) = 0;
};

// Starts real child processes; holds no state.
class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<CommandOutput> run_process(const CommandSpec& spec) override;
};

}  // namespace korvel
