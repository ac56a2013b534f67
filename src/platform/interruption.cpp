#include "platform/interruption.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace korvel {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> open_windows{0};
std::atomic<int> noted_signal{0};         // 0: none noted
std::atomic<std::int64_t> noted_at{0};    // monotonic nanoseconds; 0 while being noted

static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the handler may only touch lock-free atomics");

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A copy of the noted stop: the same signal within kSameStop of it. Two copies
// may be handled at once on two threads; one whose first is still being noted
// (no time yet) is within the moment.
bool copy_of_noted_stop(int sig, std::int64_t now) {
  if (noted_signal.load() != sig) return false;
  const std::int64_t first = noted_at.load();
  return first == 0 || now - first < std::chrono::nanoseconds(kSameStop).count();
}

extern "C" void on_stop_signal(int sig) {
  const int saved_errno = errno;
  const std::int64_t now = monotonic_ns();
  int none = 0;
  if (open_windows.load() > 0 && noted_signal.compare_exchange_strong(none, sig)) {
    noted_at.store(now > 0 ? now : 1);
  } else if (open_windows.load() == 0 || !copy_of_noted_stop(sig, now)) {
    // Nothing can end well, or the user insists: the signal's own action,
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

void end_by_noted_signal() {
  const int sig = noted_signal.load();
  if (sig == 0) return;
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

InterruptWindow::InterruptWindow() { open_windows.fetch_add(1); }
InterruptWindow::~InterruptWindow() { open_windows.fetch_sub(1); }

Task<bool> until_interrupted() {
  for (;;) {
    if (interrupt_requested()) co_return true;
    const bool slept = co_await slept_for(kStopLook);
    if (!slept) co_return false;
  }
}

}  // namespace korvel
