#include "platform/interruption.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

int work_done_fd = -1;  // the child's end of the pipe work_done() writes to

// Said by a child once the work it stopped has ended well.
void work_done() { (void)!::write(work_done_fd, "+", 1); }

// How a child process that installed the handlers and ran `body` ended:
// "exit N" or "signal NAME", after "work done, " once it said so. Each case
// runs in a process of its own, as the handlers and a noted stop are the
// whole process's.
std::string ended(const std::function<int()>& body, bool ignore_sighup = false) {
  int said[2];
  if (::pipe(said) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(said[0]);
    work_done_fd = said[1];
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    if (ignore_sighup) ::signal(SIGHUP, SIG_IGN);
    install_interrupt_handlers();
    ::_exit(body());
  }
  ::close(said[1]);
  char c = 0;
  const bool done = child > 0 && ::read(said[0], &c, 1) == 1;
  ::close(said[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "not run";
  const std::string prefix = done ? "work done, " : "";
  if (WIFEXITED(status)) return prefix + "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return prefix + "signal " + ::sigabbrev_np(WTERMSIG(status));
  return prefix + "other";
}

// Within a window, the first stop is noted and the work goes on; once that
// work is done, the process ends by the signal.
int noted_then_ended(int sig, const std::function<void()>& more = [] {}) {
  {
    const InterruptWindow window;
    ::raise(sig);
    more();
    if (!interrupt_requested()) return 1;
    work_done();
  }
  end_by_noted_signal();
  return 2;  // still alive
}

// One stop: within a window the first stop is noted and the work goes on,
// and so does a copy of it within the moment; once the work is done the
// process ends by the signal. The user insists with the same signal after the
// moment or another stop signal, and any stop outside a window ends the
// process at once. A signal ignored when korvel started (nohup) stays so.
TEST(Interruption, OneStopEndsByItsSignalOnceTheWorkIsDone) {
  struct Case {
    const char* name;
    std::function<int()> body;
    bool ignore_sighup;
    std::string end;
  };
  const Case cases[] = {
      {"Ctrl-C", [] { return noted_then_ended(SIGINT); }, false, "work done, signal INT"},
      {"SIGTERM", [] { return noted_then_ended(SIGTERM); }, false, "work done, signal TERM"},
      {"a terminal closed", [] { return noted_then_ended(SIGHUP); }, false, "work done, signal HUP"},
      // timeout(1) sends SIGTERM to korvel and to its process group.
      {"a copy at once", [] { return noted_then_ended(SIGTERM, [] { ::raise(SIGTERM); }); }, false,
       "work done, signal TERM"},
      {"a copy within the moment",
       [] {
         return noted_then_ended(SIGINT, [] {
           std::this_thread::sleep_for(kSameStop / 5);
           ::raise(SIGINT);
         });
       },
       false, "work done, signal INT"},
      {"the same signal later",
       [] {
         return noted_then_ended(SIGINT, [] {
           std::this_thread::sleep_for(kSameStop + 200ms);
           ::raise(SIGINT);
         });
       },
       false, "signal INT"},
      {"another signal", [] { return noted_then_ended(SIGTERM, [] { ::raise(SIGINT); }); }, false, "signal INT"},
      {"no window",
       [] {
         ::raise(SIGHUP);
         return 3;
       },
       false, "signal HUP"},
      {"no stop noted",
       [] {
         end_by_noted_signal();
         return 7;
       },
       false, "exit 7"},
      {"an ignored hangup",
       [] {
         const InterruptWindow window;
         ::raise(SIGHUP);
         return interrupt_requested() ? 1 : 0;
       },
       true, "exit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ended(c.body, c.ignore_sighup), c.end);
  }
}

}  // namespace
}  // namespace korvel
