// OutputSink: the one place finished output text goes. Callers hand it whole
// lines (line end included) and the sink adds nothing; a progress text goes
// through write_progress, which is a plain line unless the sink can redraw.
// StdoutPrinter writes to the process's standard output with write(2),
// unbuffered, so nothing is left to flush when the process ends. On a terminal
// it redraws progress in place: each progress text replaces the previous one
// (carriage return and erase-line before it, its line end held back), and a
// line feed ends a shown progress text before any other line and at finish().
// Bytes to a pipe or a file are exactly the texts handed in.
//
// Error conventions: write_line reports nothing to its caller. StdoutPrinter
// remembers the first failed write (a closed pipe, a full disk) and drops the
// text of every later call; the process entry asks for it at the end and turns
// it into an error. stdout_write returns the I/O outcome directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/outcome.h"

namespace korvel {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write_line(std::string_view text) = 0;
  // A progress text, line end included, that the next one may replace.
  virtual void write_progress(std::string_view text) { write_line(text); }
};

// Writes all of `text` to file descriptor 1 (retrying short writes and EINTR).
Status stdout_write(std::string_view text);
// The same for any descriptor.
Status write_all_fd(int fd, std::string_view text);

class StdoutPrinter final : public OutputSink {
 public:
  // The terminal's width in columns; 0 when unknown (no wrapping is assumed).
  using Columns = std::function<std::size_t()>;

  // Redraws progress when standard output is a terminal, of the width it reports.
  StdoutPrinter();
  explicit StdoutPrinter(bool redraw_progress, Columns columns = {})
      : redraw_progress_(redraw_progress), columns_(std::move(columns)) {}
  ~StdoutPrinter() override { finish(); }

  void write_line(std::string_view text) override;
  void write_progress(std::string_view text) override;
  // Ends a progress text still shown with its line feed.
  void finish();
  // The error of the first write that failed, if any.
  std::optional<std::error_code> write_failure() const;

 private:
  void write(std::string_view text);

  const bool redraw_progress_;
  const Columns columns_;
  std::mutex mutex_;
  // Screen rows above the last one that the shown progress text covers.
  std::optional<std::size_t> shown_progress_rows_;
  std::atomic<int> failed_errno_{0};
};

}  // namespace korvel
