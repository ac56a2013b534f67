// The coordinator of one transfer: the task that starts the connection
// workers, replaces the ones that end, answers the transfer's commands
// (Recycle, Pause, Resume, Cancel, SetRate), ends a transfer that has stopped
// moving, and once every byte is in checks the size, verifies the expected
// checksum and has the part file moved into place (on the blocking pool).
//
// Its one wait point looks at its sources without taking anything from them
// until it handles it (commands, ended workers and rows that replacements took
// over, the 1-second tick), so no result is ever lost between them.
//
// Error conventions: the result is a TransferSummary or the Outcome the
// transfer failed with; the failure text is also recorded in the shared
// record (see the table in coordinator.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/outcome.h"
#include "engine/shared_transfer.h"
#include "platform/runtime.h"

namespace korvel {

struct TransferSummary {
  std::filesystem::path dest;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};

Task<Result<TransferSummary>> run_transfer(SharedTransferPtr t,
                                           std::shared_ptr<CommandChannel> commands);

// Where the coordinator's result lands; the driver waits on it.
struct CoordinatorJoin {
  explicit CoordinatorJoin(Executor ex) : done(ex) {}
  std::optional<Result<TransferSummary>> result;
  Wakeup done;  // notified once `result` is set; one waiter (the driver)
};

// Starts run_transfer as a task on the transfer's executor. A coordinator
// that throws ends as a Failure with the exception's text.
std::shared_ptr<CoordinatorJoin> start_coordinator(SharedTransferPtr t,
                                                   std::shared_ptr<CommandChannel> commands);

}  // namespace korvel
