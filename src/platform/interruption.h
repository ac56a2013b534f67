// Ctrl-C (SIGINT), SIGTERM and SIGHUP (a terminal or an SSH session closed)
// while a download runs.
//
// A stop lets the work under way end well: while such work runs (an
// InterruptWindow is open), the first of these signals is only noted. A
// transfer, which looks at interrupt_requested() at every progress tick, stops
// its connections, writes its last resume state and ends as interrupted; a
// probe awaited through unless_interrupted() is given up; a list of targets
// tries no target after it. Once the last state is written and the result
// line printed, end_by_noted_signal() ends the process by that very signal,
// its default action restored: a shell sees a process killed by it (status
// 128 + the signal) and ends its loop or script as it does for any other
// program.
//
// One stop is one stop: the same signal again within kSameStop of the first
// is a copy of it (timeout(1) sends its SIGTERM both to korvel and to korvel's
// process group; a hurried double press of Ctrl-C). The same signal later,
// another of these signals, and any of them while no window is open end the
// process at once by the signal's own action (the user insists).
//
// A signal that was ignored when korvel started (a background job of a
// script, nohup) stays ignored.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "platform/runtime.h"

namespace korvel {

// Copies of one stop arrive back to back (two kill() calls of one program, a
// scheduler's delay on a busy machine); a user who means a second stop has
// first seen the first one not end the process, which takes longer.
inline constexpr std::chrono::milliseconds kSameStop{500};

// Installs the handlers; called once, early, by the process entry.
void install_interrupt_handlers();

// Whether a noted signal asks the running work to stop.
bool interrupt_requested();

// Ends the process by the noted signal, its default action restored; returns
// when no signal was noted.
void end_by_noted_signal();

// Open while work that can end well on a stop runs; windows may nest.
class InterruptWindow {
 public:
  InterruptWindow();
  ~InterruptWindow();
  InterruptWindow(const InterruptWindow&) = delete;
  InterruptWindow& operator=(const InterruptWindow&) = delete;
};

// How often a wait for a stop looks for one.
inline constexpr std::chrono::milliseconds kStopLook{50};

// Ends once a stop is noted (true), or when cancelled (false).
Task<bool> until_interrupted();

namespace detail {
// How a raced task ended: its value, or what it threw.
template <class T>
struct Ended {
  std::optional<T> value;
  std::exception_ptr thrown;
};
template <class T>
Task<Ended<T>> ended_as_value(Task<T> task) {
  Ended<T> ended;
  try {
    T value = co_await std::move(task);
    ended.value.emplace(std::move(value));
  } catch (...) {
    ended.thrown = std::current_exception();
  }
  co_return ended;
}
}  // namespace detail

// g++ 12 inlines the frame allocation of the race below down to the global
// operator new and takes the frame's own delete for a mismatch, as in
// media/exchange.cpp: a false positive of the compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// `task`'s value, or nothing when a stop was noted first (the task is then
// cancelled). What the task throws is thrown here.
template <class T>
Task<std::optional<T>> unless_interrupted(Task<T> task) {
  if (interrupt_requested()) co_return std::nullopt;
  Executor ex = co_await asio::this_coro::executor;
  Task<detail::Ended<T>> work = detail::ended_as_value(std::move(task));
  Task<bool> stop = until_interrupted();
  auto [order, work_error, done, stop_error, stopped] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::experimental::deferred),
                                                       asio::co_spawn(ex, std::move(stop), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 && !stop_error) {
    if (!stopped) throw asio::system_error(asio::error::operation_aborted);  // this wait was cancelled
    co_return std::nullopt;
  }
  if (work_error) std::rethrow_exception(work_error);
  if (done.thrown) std::rethrow_exception(done.thrown);
  co_return std::move(done.value);
}

#pragma GCC diagnostic pop

}  // namespace korvel
