#include "engine/bandwidth_wait.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace korvel {

Task<void> wait_for_ticket(SharedTransfer& t, DebtTicket ticket) {
  using namespace asio::experimental::awaitable_operators;
  ExemptWait exempt(t);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Single-threaded: no rate change can slip in between this computation and
    // the start of the wait below.
    const auto wait = t.limiter.limiter_wait_time(ticket);
    if (!wait) co_return;
    timer.expires_after(*wait);
    // Quiet waits: the one that loses is cancelled on every pass.
    co_await (expired(timer) || t.limiter_changed.woken());
    co_await throw_if_cancelled();
  }
}

Task<void> acquire_bandwidth(SharedTransfer& t, std::uint64_t n) {
  const auto ticket = t.limiter.consume_tokens(n);
  if (!ticket) co_return;
  co_await wait_for_ticket(t, *ticket);
}

}  // namespace korvel
