// The asynchronous runtime: one single-threaded asio::io_context drives every
// coroutine of a command; blocking work goes to a thread pool attached to that
// io_context. Everything is standalone Asio with C++20 coroutines; this header
// only names the pieces and adds the few helpers Asio lacks.
//
//   Task<T>                  asio::awaitable<T>: a coroutine on the executor.
//   Runtime                  owns the io_context; block_on(task) drives it from
//                            the calling thread until the task has finished.
//   run_blocking(fn)         awaitable: runs fn() on the blocking pool of the
//                            current io_context and resumes with its result (or
//                            rethrows its exception) back on the executor.
//   sleep_for(d)             awaitable timer.
//   expired(timer), slept_for(d), Notify::woken()
//                            the same waits without the throw: false when
//                            cancelled. For the side of a race (`a || b`) that
//                            loses on every normal pass, where a throw would
//                            cost an exception per win of the other side.
//   throw_if_cancelled()     throws operation_aborted when the calling
//                            coroutine has been cancelled (after such a race).
//   Notify                   wake-all notification: wait() completes on the next
//                            notify_all() after the call.
//   Parked                   one coroutine suspended until a callback of ours
//                            resumes it (posted to its executor), or until it
//                            is cancelled; its wait says which, without a throw.
//   Alarm                    a deadline with a callback, kept on the
//                            io_context's one alarm timer. That timer is only
//                            ever moved to an earlier time: a deadline later
//                            than one already pending costs no reprogramming
//                            of the timer descriptor (a system call), and one
//                            given up costs at most a look when its time comes.
//   Wakeup                   one waiter's alarm clock: wait_until() ends at
//                            its deadline or at the first notify(), whichever
//                            comes first. A loop that looks at several sources
//                            waits on one of these instead of racing a wait
//                            per source.
//   WatchedFlag              a boolean that coroutines can wait on.
//   TaskGroup<T>             tasks started together whose results arrive in
//                            completion order; abort_all() cancels the rest.
//
// Error conventions: awaitables follow Asio: a cancelled wait throws
// asio::system_error(asio::error::operation_aborted), but for the quiet waits
// above (expired, slept_for, woken, Parked's), which return false. Operations of our own
// (HTTP, files) report failures as Result values instead, so that exceptions
// only mean cancellation or a programming fault. Notify::notify_all and
// WatchedFlag::set may be called from any thread; everything else belongs to
// the executor thread.
//
// g++ 12 notes. Objects built member by member inside a full-expression that
// holds a co_await are mishandled: the compiler keeps a bitwise copy in the
// coroutine frame and destroys both.
//  - A co_await inside a braced initialiser (an aggregate or a variant built
//    around the awaited value) can leave a std::string pointing into a freed
//    frame; give the awaited value a name first (`T v = co_await ...;`).
//  - A lambda that captures anything with a destructor (a std::string, a
//    vector, a shared_ptr; by copy, by move or by init-capture), or a braced
//    aggregate, written inside the co_await expression is destroyed twice
//    (double free), whatever the awaited function does with it. Name it first:
//        auto job = [s = std::move(s)] { return work(s); };
//        auto r = co_await run_blocking(std::move(job));
//    Lambdas capturing only references, pointers or numbers are safe inline.
//  - `if (!co_await f()) co_return;` in a loop of a Task<void> has resumed
//    the coroutine at no suspension point of its own (a trap in the
//    sanitizer build); name the awaited value first there too.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// g++ 12 wrongly reports Asio's awaitable frames as freed with a mismatched
// operator delete (GCC bug 109224); every coroutine of ours would warn.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvel {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using SteadyDuration = std::chrono::steady_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;

// The pool of blocking threads, one per io_context, made on first use.
class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::size_t kThreads = 4;

  explicit BlockingPool(asio::execution_context& ctx);
  ~BlockingPool() override;

  asio::thread_pool& pool() { return pool_; }
  // The pool of the execution context behind `ex`.
  static BlockingPool& of(const Executor& ex);

 private:
  void shutdown() override;
  asio::thread_pool pool_;
};

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }

  // Runs `task` on the io_context and drives the context from this thread until
  // the task has finished; returns its value or rethrows its exception. Other
  // tasks still pending stay suspended until the next block_on.
  template <class T>
  T block_on(Task<T> task);

 private:
  // One thread runs the context: work posted from it skips the scheduler's
  // lock and wake-up (the blocking pool's completions still take both).
  asio::io_context io_{1};
};

template <class F>
using BlockingResult = std::invoke_result_t<std::decay_t<F>&>;

namespace detail {
// One call of run_blocking: the callable until it has run, then its value or
// exception. run() is the pool thread's part; take() the awaiter's.
template <class F>
class BlockingJob {
 public:
  using Result = BlockingResult<F>;

  explicit BlockingJob(F fn) : fn_(std::move(fn)) {}

  // Calls the callable and destroys it right away, so that nothing of it is
  // left once the awaiter resumes.
  void run() noexcept {
    try {
      if constexpr (std::is_void_v<Result>) {
        (*fn_)();
      } else {
        value_.emplace((*fn_)());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    fn_.reset();
  }

  Result take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*value_);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  std::optional<F> fn_;
  std::optional<Stored> value_;
  std::exception_ptr error_;
};

// Hands the job to the blocking pool of the awaiter's executor; the pool
// thread runs it and posts the awaiter's resumption back to that executor.
// The executor counts as busy until then.
struct StartBlockingJob {
  template <class Handler, class Job>
  void operator()(Handler handler, Job* job) const {
    Executor ex = asio::get_associated_executor(handler);
    Executor back = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    asio::post(BlockingPool::of(ex).pool(),
               [job, handler = std::move(handler), back = std::move(back)]() mutable {
                 job->run();
                 asio::post(back, std::move(handler));
               });
  }
};

template <class Job>
Task<typename Job::Result> await_blocking_job(std::unique_ptr<Job> job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(StartBlockingJob{}, asio::use_awaitable,
                                                                       job.get());
  co_return job->take();
}
}  // namespace detail

// Runs fn() on the blocking pool and resumes on the caller's executor with its
// result, or rethrows there what fn threw. fn is destroyed on the pool thread
// as soon as it returns, before the caller resumes; the result is handed over
// by move and needs no default constructor. A cancellation of the caller does
// not interrupt fn; the await ends when fn returns.
//
// Not a coroutine itself: the callable goes straight to the heap, and the
// returned task owns it until it is awaited (or dropped).
template <class F>
Task<BlockingResult<F>> run_blocking(F fn) {
  return detail::await_blocking_job(std::make_unique<detail::BlockingJob<F>>(std::move(fn)));
}

// Waits for `d` on a steady timer.
Task<void> sleep_for(SteadyDuration d);

// Waits for `timer`: true when it expired, false when the wait was cancelled.
Task<bool> expired(asio::steady_timer& timer);
// Waits for `d`: true when it passed, false when the wait was cancelled.
Task<bool> slept_for(SteadyDuration d);
// Throws operation_aborted when the calling coroutine has been cancelled.
Task<void> throw_if_cancelled();

namespace detail {
// A task's end: index 1 holds the value (monostate for void), index 2 the exception.
template <class T>
struct CaughtOf {
  using type = std::variant<std::monostate, T, std::exception_ptr>;
};
template <>
struct CaughtOf<void> {
  using type = std::variant<std::monostate, std::monostate, std::exception_ptr>;
};
template <class T>
using Caught = typename CaughtOf<T>::type;

}  // namespace detail

class Notify {
 public:
  explicit Notify(Executor ex);
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes every coroutine waiting now. Any thread; from another thread the wake
  // happens on the executor shortly after.
  void notify_all();
  // Completes on the next notify_all after the call; throws operation_aborted
  // when the awaiting coroutine is cancelled.
  Task<void> wait();
  // The same wait: true on the next notify_all, false when cancelled first.
  Task<bool> woken();

 private:
  struct State {
    explicit State(Executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::uint64_t generation = 0;
  };
  std::shared_ptr<State> state_;
};

class Parked {
 public:
  Parked() = default;
  // A coroutine still parked is destroyed, never resumed.
  ~Parked() { drop(); }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // Suspends the calling coroutine until resume(): true then, false when it
  // was resumed with an error or cancelled (nothing is thrown: a caller that
  // ends quietly when cancelled pays no exception). One coroutine at a time.
  Task<bool> wait();
  bool parked() const { return handler_.has_value(); }
  // Resumes the parked coroutine, if any, `turns` turns of the event loop from
  // now (0: here and now, only from a handler of the executor's own, never
  // inside another library's callback); a non-zero `ec` makes its wait false.
  void resume(asio::error_code ec = {}, int turns = 1);
  // Destroys the parked coroutine, if any, without resuming it.
  void drop();

 private:
  using Handler = asio::async_result<asio::use_awaitable_t<>, void(bool)>::handler_type;
  struct Cancel;
  struct Resumption;
  std::optional<Handler> take();
  std::optional<Handler> handler_;
};

class AlarmClock;

class Alarm {
 public:
  // `ring` runs on the executor once the deadline set has come, or soon after
  // ring_soon(); the alarm is unset by then and may be set again.
  Alarm(const Executor& ex, std::function<void()> ring);
  ~Alarm() { unset(); }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Replaces the deadline (time_point::max(): none).
  void set(SteadyTime at);
  void unset() { set(SteadyTime::max()); }
  void ring_soon();
  // The deadline set, max() when none.
  SteadyTime at() const { return at_; }

 private:
  friend class AlarmClock;
  AlarmClock& clock_;
  std::function<void()> ring_;
  SteadyTime at_ = SteadyTime::max();
};

class Wakeup {
 public:
  // The alarm resumes the waiter from the timer's handler, as a timer's wait would.
  explicit Wakeup(const Executor& ex) : alarm_(ex, [this] { parked_.resume({}, 0); }) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Ends the wait under way, if any; a notify with no wait under way is lost,
  // so the waiter looks at its sources before every wait. Executor thread only.
  void notify() {
    alarm_.unset();
    parked_.resume();
  }
  // Waits until `deadline` or the next notify(); throws operation_aborted when
  // the awaiting coroutine is cancelled. One waiter at a time.
  Task<void> wait_until(SteadyTime deadline);

 private:
  Parked parked_;
  Alarm alarm_;
};

class WatchedFlag {
 public:
  explicit WatchedFlag(Executor ex, bool initial = false) : value_(initial), changed_(ex) {}

  bool get() const { return value_.load(); }
  // Stores the value and wakes the waiters when it changed. Any thread.
  void set(bool value);
  // Returns at once when the flag already holds `value`, else when it is set so.
  Task<void> wait_for(bool value);

 private:
  std::atomic<bool> value_;
  Notify changed_;
};

// Tasks of one kind whose results are collected in completion order.
template <class T>
class TaskGroup {
 public:
  explicit TaskGroup(Executor ex) : ex_(ex), state_(std::make_shared<State>(ex)) {}
  ~TaskGroup() { abort_all(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task on the group's executor.
  void spawn(Task<T> task);
  // Tasks started and not yet collected by next().
  std::size_t pending() const { return state_->pending; }
  // The result of the next task to finish (a task's exception is rethrown here;
  // an aborted task usually ends with operation_aborted). Must not be awaited
  // when pending() is 0.
  Task<T> next();
  // Asks every running task to stop (terminal cancellation).
  void abort_all();

 private:
  struct Running {
    asio::cancellation_signal signal;
  };
  struct State {
    explicit State(Executor ex) : done(ex) {}
    std::list<Running> running;
    std::deque<detail::Caught<T>> finished;
    std::size_t pending = 0;
    Notify done;
  };
  Executor ex_;
  std::shared_ptr<State> state_;
};

// ---- templates ----

namespace detail {
// Runs `task` and hands its value to `deliver`; the spawned coroutine itself
// returns nothing, so T need not be default-constructible (co_spawn's
// completion handler would need a default T for the exception case).
template <class T, class Deliver>
Task<void> run_and_deliver(Task<T> task, Deliver deliver) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    deliver(Caught<T>(std::in_place_index<1>));
  } else {
    T value = co_await std::move(task);
    deliver(Caught<T>(std::in_place_index<1>, std::move(value)));
  }
}
}  // namespace detail

template <class T>
T Runtime::block_on(Task<T> task) {
  std::optional<detail::Caught<T>> out;
  auto deliver = [&out](detail::Caught<T> r) { out.emplace(std::move(r)); };
  asio::co_spawn(io_, detail::run_and_deliver(std::move(task), deliver), [&out](std::exception_ptr e) {
    if (e) out.emplace(std::in_place_index<2>, e);
  });
  io_.restart();
  while (!out) {
    if (io_.run_one() == 0) io_.restart();
  }
  if (out->index() == 2) std::rethrow_exception(std::get<2>(*out));
  if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(*out));
}

template <class T>
void TaskGroup<T>::spawn(Task<T> task) {
  auto st = state_;
  auto it = st->running.emplace(st->running.end());
  ++st->pending;
  auto finish = [st, it, ex = ex_](detail::Caught<T> r) {
    st->finished.push_back(std::move(r));
    st->done.notify_all();
    // The signal is dropped once the spawn machinery has let go of its slot.
    asio::post(ex, [st, it] { st->running.erase(it); });
  };
  asio::co_spawn(ex_, detail::run_and_deliver(std::move(task), finish),
                 asio::bind_cancellation_slot(it->signal.slot(), [finish](std::exception_ptr e) {
                   if (e) finish(detail::Caught<T>(std::in_place_index<2>, e));
                 }));
}

template <class T>
Task<T> TaskGroup<T>::next() {
  auto st = state_;
  while (st->finished.empty()) co_await st->done.wait();
  detail::Caught<T> r = std::move(st->finished.front());
  st->finished.pop_front();
  --st->pending;
  if (r.index() == 2) std::rethrow_exception(std::get<2>(r));
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(r));
}

template <class T>
void TaskGroup<T>::abort_all() {
  // A finished task's signal has no handler left; emitting on it does nothing.
  for (auto& r : state_->running) r.signal.emit(asio::cancellation_type::terminal);
}

}  // namespace korvel
