#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "platform/file_ops.h"
#include "platform/output_sink.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr int kOpenTries = 8;

std::error_code errno_code() { return {errno, std::generic_category()}; }

Outcome refused(const fs::path& path, const std::string& why) {
  return Outcome::failure(path.string() + " " + why);
}

std::string length_text(std::uint64_t found, std::size_t size) {
  return "is " + std::to_string(found) + " bytes, not " + std::to_string(size);
}

std::string cannot(std::string_view what, const fs::path& path, const std::error_code& why) {
  return std::string(what) + " " + path.string() + ": " + why.message();
}

// A refusal of file_ops (a link, anything but a regular file) names the file
// already; an error of the system is "cannot read {path}: {reason}".
Outcome read_failure(const fs::path& path, const Outcome& error) {
  if (is_refused_file(error)) return Outcome::failure(error.message());
  return Outcome::failure(cannot("cannot read", path, error.io_error()));
}

std::string mode_text(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

// Why the open regular file (its fstat `st`) is not a secret of `size` bytes
// to trust; empty when it is. Loose mode bits alone are mended (the file's
// mode becomes 0600, through `fd`, and `mended` says so).
std::string untrusted_because(int fd, const fs::path& path, const struct stat& st, std::size_t size,
                              std::string& mended) {
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  if (static_cast<std::uint64_t>(st.st_size) != size) {
    return length_text(static_cast<std::uint64_t>(st.st_size), size);
  }
  if ((st.st_mode & 077) != 0) {
    const std::string was = mode_text(st);
    if (::fchmod(fd, 0600) != 0) return "can be read or written by other users (mode " + was + ")";
    mended = path.string() + " could be read or written by other users (mode " + was + "): its mode is now 0600";
  }
  return {};
}

bool fill_random(std::string& out, std::size_t size) {
  out.assign(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(out.data() + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the secret: written whole into a new temporary (mode 0600) beside
// `path`, flushed, then linked at `path` only when nothing is there. Another
// process that made it first wins; its secret is the one read.
Status make_secret(const fs::path& path, std::size_t size) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::exists(dir)) {
    return Outcome::failure(cannot("cannot make", path, ec));
  }
  auto fail = [&](const std::error_code& why) {
    return Outcome::failure(cannot("cannot make", path, why));
  };
  std::string secret;
  if (!fill_random(secret, size)) return fail(errno_code());
  auto temp = create_temp_file({path.string() + ".new-", ""}, 0600);
  if (!temp) return fail(temp.error().io_error());
  const int fd = temp->fd.get();
  std::error_code failed;
  if (::fchmod(fd, 0600) != 0 || !write_all_fd(fd, secret) || ::fsync(fd) != 0) failed = errno_code();
  if (!failed && ::link(temp->path.c_str(), path.c_str()) != 0 && errno != EEXIST) failed = errno_code();
  ::unlink(temp->path.c_str());
  if (failed) return fail(failed);
  (void)fsync_path(dir);
  return {};
}

}  // namespace

Result<std::string> read_or_make_secret(const fs::path& path, std::size_t size, std::string* mended) {
  for (int i = 0; i < kOpenTries; ++i) {
    auto fd = open_own_file(path, O_RDONLY | O_NOCTTY);
    if (!fd) {
      if (fd.error().io_error() != std::errc::no_such_file_or_directory) return read_failure(path, fd.error());
      if (Status made = make_secret(path, size); !made) return std::move(made).error();
      continue;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
      return Outcome::failure(cannot("cannot read", path, errno_code()));
    }
    std::string mode_mended;
    if (std::string why = untrusted_because(fd->get(), path, st, size, mode_mended); !why.empty()) {
      return refused(path, why);
    }
    auto secret = read_to_end(fd->get(), path, size);
    if (!secret) return read_failure(path, secret.error());
    if (secret->size() != size) return refused(path, length_text(secret->size(), size));
    if (mended != nullptr) *mended = std::move(mode_mended);
    return std::move(*secret);
  }
  return Outcome::failure("cannot make " + path.string() + ": it keeps disappearing");
}

}  // namespace korvel
