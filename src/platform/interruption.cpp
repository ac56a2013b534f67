#include "platform/interruption.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace korvel {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

std::atomic<int> open_windows{0};
std::atomic<int> noted_signal{0};  // 0: none noted

static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

extern "C" void on_stop_signal(int sig) {
  const int saved_errno = errno;
  int none = 0;
  if (open_windows.load() == 0 || !noted_signal.compare_exchange_strong(none, sig)) {
    // Nothing can save itself, or the user insists: the signal's own action,
    // once this handler has returned and unblocked it.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  errno = saved_errno;
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kStopSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

bool interrupt_requested() { return noted_signal.load() != 0; }

InterruptWindow::InterruptWindow() { open_windows.fetch_add(1); }
InterruptWindow::~InterruptWindow() { open_windows.fetch_sub(1); }

}  // namespace korvel
