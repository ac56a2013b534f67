#include "platform/runtime.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace korvel {

asio::execution_context::id BlockingPool::id;

namespace {

// The process's malloc policy, set before the pool's threads start.
// The threads share the process's one malloc arena: their work is occasional,
// and an arena each kept about a third of a megabyte resident.
// The top of the heap is given back only past a megabyte free: each file of a
// list allocates and frees the same buffers again (a receive buffer per
// connection), and giving them back at the default 128 KiB made every file
// fault its pages in afresh, which cost more than the transfer itself.
std::size_t set_malloc_policy() {
#ifdef __GLIBC__
  (void)::mallopt(M_ARENA_MAX, 1);
  (void)::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
  return BlockingPool::kThreads;
}

}  // namespace

BlockingPool::BlockingPool(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), pool_(set_malloc_policy()) {}

BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::shutdown() {
  // Work already queued still runs; its completions land in a context that is
  // shutting down and are discarded there.
  pool_.join();
}

BlockingPool& BlockingPool::of(const Executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
}

Task<void> sleep_for(SteadyDuration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> expired(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Task<bool> slept_for(SteadyDuration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_return co_await expired(timer);
}

Task<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

Notify::Notify(Executor ex) : state_(std::make_shared<State>(ex)) {}

void Notify::notify_all() {
  asio::dispatch(state_->timer.get_executor(), [s = state_] {
    ++s->generation;
    s->timer.cancel();
  });
}

Task<void> Notify::wait() {
  const bool woke = co_await woken();
  if (!woke) throw asio::system_error(asio::error::operation_aborted);
}

Task<bool> Notify::woken() {
  auto s = state_;
  const std::uint64_t generation = s->generation;
  auto [ec] = co_await s->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;  // the timer never expires; every completion is a cancel
  co_return s->generation != generation;
}

Task<void> Wakeup::wait_until(asio::steady_timer::time_point deadline) {
  timer_.expires_at(deadline);
  auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;  // expired or notified: the waiter looks at its sources either way
  co_await throw_if_cancelled();
}

void WatchedFlag::set(bool value) {
  if (value_.exchange(value) != value) changed_.notify_all();
}

Task<void> WatchedFlag::wait_for(bool value) {
  while (value_.load() != value) co_await changed_.wait();
}

}  // namespace korvel
