// Spending from a transfer's bandwidth limiter: charge the bytes at once
// (possibly into debt), then wait until the credit since then covers the debt,
// looking again whenever the rate changes. Waiting here is exempt from the
// stall rule: a transfer held back by its own limit is not stalled.
//
// Error conventions: never fails; a cancelled acquire_bandwidth throws
// asio::error::operation_aborted like every awaitable (its charge stays), a
// cancelled wait_for_ticket returns false: a worker's wait for bandwidth is
// cancelled whenever its answer ends while paused.
#pragma once

#include <cstdint>

#include "engine/limiter.h"
#include "engine/shared_transfer.h"
#include "platform/runtime.h"

namespace korvel {

// Charges n bytes and returns once they may be written.
Task<void> acquire_bandwidth(SharedTransfer& t, std::uint64_t n);

// Waits until `ticket`'s debt is paid (or voided by a cleared rate): true, or
// false when cancelled first.
Task<bool> wait_for_ticket(SharedTransfer& t, DebtTicket ticket);

}  // namespace korvel
