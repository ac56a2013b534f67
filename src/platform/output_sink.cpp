#include "platform/output_sink.h"

#include <unistd.h>

#include <cerrno>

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

void StdoutPrinter::write_line(std::string_view text) {
  if (failed_errno_.load() != 0) return;
  Status st = stdout_write(text);
  if (!st.ok()) {
    int expected = 0;
    const int code = st.error().io_error().value();
    failed_errno_.compare_exchange_strong(expected, code != 0 ? code : EIO);
  }
}

std::optional<std::error_code> StdoutPrinter::write_failure() const {
  const int code = failed_errno_.load();
  if (code == 0) return std::nullopt;
  return std::error_code(code, std::generic_category());
}

}  // namespace korvel
