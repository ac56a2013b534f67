// Runs adb once with a time limit and captures both outputs and the exit code.
// The limit covers the whole call: the child's exit and the reading of its
// pipes. A child still running at the deadline, or a process it started that
// still holds the pipes, is killed with its whole process group and the call
// returns at the deadline.
//
// Error conventions: three cases. A CapturedOutput when the child ended in
// time (any exit code); nullopt for every other failure (adb missing, a read
// error), the reason dropped; the Failure Outcome "adb {args} timed out after
// {seconds}s" at the deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.h"

namespace korvel {

inline constexpr std::chrono::milliseconds ADB_TIMEOUT{5000};

struct CapturedOutput {
  std::string stdout_bytes;  // unchanged bytes
  std::string stderr_bytes;
  std::uint32_t exit_status = 0;
};

using AdbRunResult = Result<std::optional<CapturedOutput>>;

// Where adb is found and how long a call may take; tests shorten the limit.
struct AdbRunner {
  std::string program = "adb";
  std::chrono::milliseconds timeout = ADB_TIMEOUT;

  AdbRunResult run(const std::vector<std::string>& args) const;
};

// AdbRunner{}.run(args): adb from PATH, 5 seconds.
AdbRunResult run_adb(const std::vector<std::string>& args);

// "adb [\"devices\", \"-l\"] timed out after 5s".
std::string adb_timeout_message(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

}  // namespace korvel
