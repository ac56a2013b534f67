#include "platform/runtime.h"

#include <gtest/gtest.h>

#include "core/outcome.h"
#include "support/with_timeout.h"

#include <functional>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, RunBlockingRunsOffTheExecutorThreadAndResumesOnIt) {
  Runtime rt;
  const auto main_id = std::this_thread::get_id();
  auto [worker_id, resumed_id, value] = rt.block_on([]() -> Task<std::tuple<std::thread::id, std::thread::id, int>> {
    auto wid = co_await run_blocking([] { return std::this_thread::get_id(); });
    int v = co_await run_blocking([] { return 42; });
    co_return std::make_tuple(wid, std::this_thread::get_id(), v);
  }());
  EXPECT_NE(worker_id, main_id);
  EXPECT_EQ(resumed_id, main_id);
  EXPECT_EQ(value, 42);
}

TEST(Runtime, RunBlockingPassesExceptionsBack) {
  Runtime rt;
  EXPECT_THROW(rt.block_on(run_blocking([]() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
}

TEST(Runtime, WithTimeoutGivesTheValueOrCancelsTheTask) {
  Runtime rt;
  auto fast = rt.block_on(with_timeout([]() -> Task<int> { co_return 7; }(), 5s));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);

  bool cancelled = false;
  auto start = std::chrono::steady_clock::now();
  auto slow = rt.block_on(with_timeout(
      [](bool& flag) -> Task<int> {
        try {
          co_await sleep_for(60s);
        } catch (const asio::system_error& e) {
          flag = e.code() == asio::error::operation_aborted;
          throw;
        }
        co_return 1;
      }(cancelled),
      50ms));
  EXPECT_FALSE(slow.has_value());
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Runtime, WithTimeoutRethrowsTheTasksExceptionAtOnce) {
  Runtime rt;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(rt.block_on(with_timeout([]() -> Task<int> { throw std::logic_error("x"); co_return 0; }(), 30s)),
               std::logic_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The quiet waits end with false, not an exception, when the coroutine
// awaiting them is cancelled; with true when the awaited thing happens.
TEST(Runtime, QuietWaitsReportCancellationAsAValue) {
  Runtime rt;
  Notify n(rt.executor());
  asio::steady_timer long_timer(rt.executor(), 60s);
  asio::steady_timer short_timer(rt.executor(), 1ms);
  struct Case {
    const char* name;
    std::function<Task<bool>()> wait;
    bool cancel;  // cancel the waiter, else let the awaited thing happen
    bool expected;
  };
  const Case cases[] = {
      {"notify cancelled", [&] { return n.woken(); }, true, false},
      {"notify woken", [&] { return n.woken(); }, false, true},
      {"timer cancelled", [&] { return expired(long_timer); }, true, false},
      {"timer expired", [&] { return expired(short_timer); }, false, true},
      {"sleep cancelled", [] { return slept_for(60s); }, true, false},
      {"sleep passed", [] { return slept_for(1ms); }, false, true},
  };
  for (const Case& c : cases) {
    std::optional<bool> got;
    std::exception_ptr thrown;
    asio::cancellation_signal signal;
    asio::co_spawn(rt.executor(), c.wait(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool v) {
                     thrown = e;
                     if (!e) got = v;
                   }));
    rt.block_on([](Notify& n, asio::cancellation_signal& signal, bool cancel) -> Task<void> {
      co_await sleep_for(10ms);  // let the waiter start
      if (cancel) {
        signal.emit(asio::cancellation_type::terminal);
      } else {
        n.notify_all();
      }
      co_await sleep_for(10ms);
    }(n, signal, c.cancel));
    EXPECT_FALSE(thrown) << c.name;
    EXPECT_EQ(got, std::optional<bool>(c.expected)) << c.name;
  }
}

// Cancelled from outside, with_timeout ends with operation_aborted, not with
// the nullopt of a deadline that passed (here the task outlives the cancel, so
// the deadline's side ends first).
TEST(Runtime, WithTimeoutCancelledFromOutsideThrows) {
  Runtime rt;
  std::exception_ptr thrown;
  bool returned = false;
  asio::cancellation_signal signal;
  auto slow = run_blocking([] {
    std::this_thread::sleep_for(200ms);
    return 1;
  });
  asio::co_spawn(rt.executor(), with_timeout(std::move(slow), 60s),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<int>) {
                   thrown = e;
                   returned = !e;
                 }));
  rt.block_on([](asio::cancellation_signal& signal) -> Task<void> {
    co_await sleep_for(10ms);
    signal.emit(asio::cancellation_type::terminal);
    co_await sleep_for(400ms);
  }(signal));
  EXPECT_FALSE(returned);
  ASSERT_TRUE(thrown);
  try {
    std::rethrow_exception(thrown);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST(Runtime, NotifyWakesEveryWaiter) {
  Runtime rt;
  Notify n(rt.executor());
  int woken = 0;
  rt.block_on([](Notify& n, int& woken) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, [](Notify& n, int& w) -> Task<void> { co_await n.wait(); ++w; }(n, woken), asio::detached);
    co_await sleep_for(10ms);  // let them start waiting
    n.notify_all();
    co_await sleep_for(10ms);
  }(n, woken));
  EXPECT_EQ(woken, 3);
}

// A Wakeup's wait ends at its deadline, at a notify before it, or by throwing
// when the waiter is cancelled; a notify while nobody waits is not kept.
TEST(Runtime, WakeupEndsAtTheDeadlineOrTheNotifyWhicheverComesFirst) {
  enum class Act { Nothing, Notify, NotifyBeforeTheWait, Cancel };
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    Act act;
    bool ends;    // the wait is over 20 ms after it began
    bool throws;  // with operation_aborted
  };
  const Case cases[] = {
      {"deadline passes", 1ms, Act::Nothing, true, false},
      {"far deadline, nothing happens", 60s, Act::Nothing, false, false},
      {"notified before a far deadline", 60s, Act::Notify, true, false},
      {"notify before the wait is lost", 60s, Act::NotifyBeforeTheWait, false, false},
      {"cancelled", 60s, Act::Cancel, true, true},
  };
  for (const Case& c : cases) {
    Runtime rt;
    Wakeup wake(rt.executor());
    if (c.act == Act::NotifyBeforeTheWait) wake.notify();
    bool ended = false;
    std::exception_ptr thrown;
    asio::cancellation_signal signal;
    const auto deadline = asio::steady_timer::clock_type::now() + c.deadline;
    asio::co_spawn(rt.executor(), wake.wait_until(deadline),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     ended = true;
                     thrown = e;
                   }));
    rt.block_on([](Wakeup& wake, asio::cancellation_signal& signal, Act act) -> Task<void> {
      co_await sleep_for(10ms);  // let the waiter start
      if (act == Act::Notify) wake.notify();
      if (act == Act::Cancel) signal.emit(asio::cancellation_type::terminal);
      co_await sleep_for(10ms);
    }(wake, signal, c.act));
    EXPECT_EQ(ended, c.ends) << c.name;
    EXPECT_EQ(static_cast<bool>(thrown), c.throws) << c.name;
    if (!ended) {
      wake.notify();  // let the waiter go before the runtime does
      rt.block_on(sleep_for(1ms));
    }
  }
}

TEST(Runtime, WatchedFlagWakesWaiterSetFromAnotherThread) {
  Runtime rt;
  WatchedFlag flag(rt.executor());
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    flag.set(true);
  });
  auto got = rt.block_on(with_timeout([](WatchedFlag& f) -> Task<bool> {
    co_await f.wait_for(true);
    co_return f.get();
  }(flag), 20s));
  setter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  // Already in the wanted state: returns at once.
  rt.block_on(flag.wait_for(true));
}

TEST(Runtime, TaskGroupDeliversInCompletionOrderAndAborts) {
  Runtime rt;
  auto order = rt.block_on([]() -> Task<std::vector<int>> {
    TaskGroup<int> group(co_await asio::this_coro::executor);
    for (int id : {3, 1, 2})
      group.spawn([](int id) -> Task<int> {
        co_await sleep_for(std::chrono::milliseconds(20 * id));
        co_return id;
      }(id));
    std::vector<int> out;
    while (group.pending() > 0) out.push_back(co_await group.next());
    co_return out;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  auto aborted = rt.block_on([]() -> Task<int> {
    TaskGroup<int> group(co_await asio::this_coro::executor);
    group.spawn([]() -> Task<int> {
      co_await sleep_for(60s);
      co_return 0;
    }());
    group.abort_all();
    try {
      co_await group.next();
    } catch (const asio::system_error& e) {
      co_return e.code() == asio::error::operation_aborted ? 1 : 2;
    }
    co_return 3;
  }());
  EXPECT_EQ(aborted, 1);
}

TEST(Runtime, ResultsNeedNoDefaultValue) {
  Runtime rt;
  Result<int> direct = rt.block_on([]() -> Task<Result<int>> { co_return Outcome::failure("no"); }());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "no");
  auto collected = rt.block_on([]() -> Task<int> {
    TaskGroup<Result<int>> group(co_await asio::this_coro::executor);
    group.spawn([]() -> Task<Result<int>> { co_return 5; }());
    Result<int> r = co_await group.next();
    co_return r ? *r : -1;
  }());
  EXPECT_EQ(collected, 5);
}

}  // namespace
}  // namespace korvel
