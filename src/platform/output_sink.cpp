/*
 * Writes texts to standard output and redraws progress in place. write_line, write_progress and
 * finish take mutex_ and then call write, which takes no lock itself. shown_progress_rows_ carries
 * the state between them: whether a progress text is still open on the screen, and how far up it
 * starts.
 */
#include "platform/output_sink.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel {

Status write_all_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome::io(std::error_code(errno, std::generic_category()));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status stdout_write(std::string_view text) { return write_all_fd(STDOUT_FILENO, text); }

namespace {

constexpr std::string_view kEraseLine = "\r\x1b[K";

// Back to the start of a shown progress text of `rows` + 1 screen rows, erasing it.
std::string erase_progress(std::size_t rows) {
  // Zero needs its own case, as terminals take "up 0 rows" as up one.
  if (rows == 0) return std::string(kEraseLine);
  return "\r\x1b[" + std::to_string(rows) + "A\x1b[J";
}

// Screen rows above the last that `text` fills, its lines wrapped at `columns`
// (0: unknown, no wrapping); every character counts one column.
std::size_t rows_above_last(std::string_view text, std::size_t columns) {
  std::size_t rows = 0, width = 0;
  auto end_line = [&] {
    // A full line wraps only at the next character: at 80 columns, width 80 adds 0 rows and width
    // 81 adds 80 / 80 = 1.
    if (columns > 0 && width > columns) rows += (width - 1) / columns;
  };
  for (unsigned char c : text) {
    if (c == '\n') {
      end_line();
      ++rows;
      width = 0;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes are skipped, so a character counts once.
      ++width;
    }
  }
  end_line();
  return rows;
}

std::size_t stdout_columns() {
  winsize ws{};
  return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

}  // namespace

StdoutPrinter::StdoutPrinter() : StdoutPrinter(::isatty(STDOUT_FILENO) == 1, stdout_columns) {}

void StdoutPrinter::write(std::string_view text) {
  if (failed_errno_.load() != 0) return;
  Status st = stdout_write(text);
  if (!st.ok()) {
    int expected = 0;
    const int code = st.error().io_error().value();
    // The exchange succeeds only from 0, which keeps the first error. A code of 0 would read as no
    // failure, hence EIO.
    failed_errno_.compare_exchange_strong(expected, code != 0 ? code : EIO);
  }
}

void StdoutPrinter::write_line(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (shown_progress_rows_) {
    shown_progress_rows_.reset();
    write("\n" + std::string(text));
    return;
  }
  write(text);
}

void StdoutPrinter::write_progress(std::string_view text) {
  // Must come before the lock: write_line takes the same non-recursive mutex.
  if (!redraw_progress_) return write_line(text);
  // Without its line feed the text leaves the cursor on its last row, from which erase_progress
  // counts upwards.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::lock_guard lock(mutex_);
  std::string out = shown_progress_rows_ ? erase_progress(*shown_progress_rows_) : std::string();
  out += text;
  shown_progress_rows_ = rows_above_last(text, columns_ ? columns_() : 0);
  write(out);
}

void StdoutPrinter::finish() {
  std::lock_guard lock(mutex_);
  if (!shown_progress_rows_) return;
  shown_progress_rows_.reset();
  write("\n");
}

std::optional<std::error_code> StdoutPrinter::write_failure() const {
  const int code = failed_errno_.load();
  if (code == 0) return std::nullopt;
  return std::error_code(code, std::generic_category());
}

}  // namespace korvel
