// OutputSink: the one place finished output text goes. Callers hand it whole
// lines (line end included) and the sink adds nothing. StdoutPrinter writes to
// the process's standard output with write(2), unbuffered, so nothing is left
// to flush when the process ends.
//
// Error conventions: write_line reports nothing to its caller. StdoutPrinter
// remembers the first failed write (a closed pipe, a full disk) and drops the
// text of every later call; the process entry asks for it at the end and turns
// it into an error. stdout_write returns the I/O outcome directly.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/outcome.h"

namespace korvel {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write_line(std::string_view text) = 0;
};

// Writes all of `text` to file descriptor 1 (retrying short writes and EINTR).
Status stdout_write(std::string_view text);
// The same for any descriptor.
Status write_all_fd(int fd, std::string_view text);

class StdoutPrinter final : public OutputSink {
 public:
  void write_line(std::string_view text) override;
  // The error of the first write that failed, if any.
  std::optional<std::error_code> write_failure() const;

 private:
  std::atomic<int> failed_errno_{0};
};

}  // namespace korvel
