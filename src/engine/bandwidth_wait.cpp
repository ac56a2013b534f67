#include "engine/bandwidth_wait.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace korvel {

Task<bool> wait_for_ticket(SharedTransfer& t, DebtTicket ticket) {
  using namespace asio::experimental::awaitable_operators;
  ExemptWait exempt(t);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Single-threaded: no rate change can slip in between this computation and
    // the start of the wait below.
    const auto wait = t.limiter.limiter_wait_time(ticket);
    if (!wait) co_return true;
    timer.expires_after(*wait);
    // Quiet waits: the one that loses is cancelled on every pass.
    co_await (expired(timer) || t.limiter_changed.woken());
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

Task<void> acquire_bandwidth(SharedTransfer& t, std::uint64_t n) {
  const auto ticket = t.limiter.consume_tokens(n);
  if (!ticket) co_return;
  const bool paid = co_await wait_for_ticket(t, *ticket);
  if (!paid) throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace korvel
