/*
 * Reads one line a byte at a time from a descriptor. For standard input on a terminal, a scoped
 * object keeps echo off around that read. It shares the saved settings and a flag with the signal
 * handler through globals, so only one such object may be alive at a time. The handlers go in
 * before echo goes off and come out after it is back on.
 */
#include "app/token_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace korvel {

namespace {

// The terminal settings to put back if a signal ends the process mid-read.
struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off = 0;

// The signal is blocked while its own handler runs, so the raise takes effect on return, when the
// default action ends the process.
void restore_and_reraise(int sig) {
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Echo off for the lifetime of the object when stdin is a terminal.
class EchoOff {
 public:
  EchoOff() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the user still sees the line end
    struct sigaction sa {};
    sa.sa_handler = &restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i)
      ::sigaction(kRestoringSignals[i], &sa, &old_[i]);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) {
      g_echo_off = 1;
      active_ = true;
    } else {
      restore_handlers();
    }
  }
  ~EchoOff() {
    // active_ stays false when there was no terminal or echo could not be changed; nothing is left
    // to undo then.
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_echo_off = 0;
    restore_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore_handlers() {
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i)
      ::sigaction(kRestoringSignals[i], &old_[i], nullptr);
  }
  bool active_ = false;
  struct sigaction old_[std::size(kRestoringSignals)] {};
};

}  // namespace

std::string read_line_from_fd(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    // Reading single bytes leaves whatever follows the line feed unread in the descriptor.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

std::string read_token_line_from_stdin() {
  EchoOff quiet;
  return read_line_from_fd(STDIN_FILENO);
}

}  // namespace korvel
