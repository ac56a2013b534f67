#include "platform/runtime.h"

#include <algorithm>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace korvel {

asio::execution_context::id BlockingPool::id;

namespace {

// The C library allocator's policy, set before the pool's threads start. It
// acts only where glibc's allocator serves the program: a release build made
// where mimalloc is missing (CMake warns of it) and a plain build without the
// sanitizers. The release binary allocates with mimalloc (main.cpp) and the
// test tree with the sanitizers' allocator; there mallopt changes nothing.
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

// ---- Parked ----

// Cancelling the parked coroutine resumes it with operation_aborted (its wait false).
struct Parked::Cancel {
  Parked* parked;
  void operator()(asio::cancellation_type type) const {
    if (type != asio::cancellation_type::none) parked->resume(asio::error::operation_aborted);
  }
};

// A resumption, posted again until its turns are used up. Posted to the
// io_context itself: through the type-erased executor a post costs twice as much.
struct Parked::Resumption {
  asio::io_context* io;
  Handler handler;
  asio::error_code ec;
  int turns;

  void operator()() {
    if (--turns > 0) return asio::post(*io, std::move(*this));
    std::move(handler)(!ec);
  }
};

Task<bool> Parked::wait() {
  auto park = [this](Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<Cancel>(this);
    handler_.emplace(std::move(handler));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(park, asio::use_awaitable);
}

// The handler leaves: a cancellation of its coroutine has nothing more to do here.
std::optional<Parked::Handler> Parked::take() {
  std::optional<Handler> handler = std::exchange(handler_, std::nullopt);
  if (handler) asio::get_associated_cancellation_slot(*handler).clear();
  return handler;
}

void Parked::resume(asio::error_code ec, int turns) {
  std::optional<Handler> handler = take();
  if (!handler) return;
  if (turns == 0) return std::move(*handler)(!ec);
  // The executor of every coroutine here is an io_context's (the Runtime's).
  auto& io = static_cast<asio::io_context&>(asio::query(asio::get_associated_executor(*handler), asio::execution::context));
  asio::post(io, Resumption{&io, std::move(*handler), ec, turns});
}

void Parked::drop() { take(); }

// ---- Alarm ----

// The alarms of one io_context and the one timer they share, set for the
// earliest deadline or earlier.
class AlarmClock : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  // The context is an io_context (the Runtime's).
  explicit AlarmClock(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), timer_(static_cast<asio::io_context&>(ctx)) {}

  void set(Alarm& a, SteadyTime at) {
    const bool listed = a.at_ != SteadyTime::max();
    a.at_ = at;
    if (at == SteadyTime::max()) {
      if (listed) std::erase(alarms_, &a);
      return;
    }
    if (!listed) alarms_.push_back(&a);
    if (at == SteadyTime::min()) return post_look();
    set_timer(at);
  }

 private:
  void shutdown() override {
    shut_down_ = true;
    timer_.cancel();
  }

  void post_look() {
    if (look_posted_) return;
    look_posted_ = true;
    asio::post(timer_.get_executor(), [this] {
      look_posted_ = false;
      if (!shut_down_) look();
    });
  }

  // Rings each alarm due now once; one set again for now meanwhile rings at
  // the look that posted. The timer then goes to the earliest deadline left.
  void look() {
    const SteadyTime now = std::chrono::steady_clock::now();
    due_.clear();
    for (Alarm* a : alarms_) {
      if (a->at_ <= now) due_.push_back(a);
    }
    for (Alarm* a : due_) {
      // An alarm unset (or gone) by an earlier ring of this look is left alone.
      if (std::find(alarms_.begin(), alarms_.end(), a) == alarms_.end() || a->at_ > now) continue;
      set(*a, SteadyTime::max());
      a->ring_();
    }
    SteadyTime next = SteadyTime::max();
    for (const Alarm* a : alarms_) {
      if (a->at_ != SteadyTime::min()) next = std::min(next, a->at_);
    }
    set_timer(next);
  }

  void set_timer(SteadyTime at) {
    if (at >= timer_at_ || shut_down_) return;
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this](const asio::error_code& ec) {
      if (ec || shut_down_) return;  // set again for an earlier time
      timer_at_ = SteadyTime::max();
      look();
    });
  }

  std::vector<Alarm*> alarms_;
  std::vector<Alarm*> due_;
  asio::steady_timer timer_;
  SteadyTime timer_at_ = SteadyTime::max();
  bool look_posted_ = false;
  bool shut_down_ = false;
};

asio::execution_context::id AlarmClock::id;

Alarm::Alarm(const Executor& ex, std::function<void()> ring)
    : clock_(asio::use_service<AlarmClock>(asio::query(ex, asio::execution::context))), ring_(std::move(ring)) {}

void Alarm::set(SteadyTime at) {
  if (at != at_) clock_.set(*this, at);
}

void Alarm::ring_soon() { clock_.set(*this, SteadyTime::min()); }

// ---- Wakeup ----

Task<void> Wakeup::wait_until(SteadyTime deadline) {
  alarm_.set(deadline);
  // Notified, rung or cancelled: the alarm is not needed any more.
  struct Unset {
    Alarm& alarm;
    ~Unset() { alarm.unset(); }
  } unset{alarm_};
  const bool resumed = co_await parked_.wait();
  // Cancelled, or woken but cancelled meanwhile.
  auto state = co_await asio::this_coro::cancellation_state;
  if (!resumed || state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

void WatchedFlag::set(bool value) {
  if (value_.exchange(value) != value) changed_.notify_all();
}

Task<void> WatchedFlag::wait_for(bool value) {
  while (value_.load() != value) co_await changed_.wait();
}

}  // namespace korvel
