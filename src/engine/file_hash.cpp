/*
 * Feeds a file's bytes to a digester in file order through one reused buffer, by path or through a
 * descriptor the caller already holds. The path route runs on the general chunk reader, with the
 * digester's update as its callback. Both routes call finish() once, after the last piece, and a
 * read error returns before it.
 */
#include "engine/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "engine/digester.h"
#include "platform/file_ops.h"

namespace korvel {

namespace {

// Closes the descriptor on every way out of the reader, including an exception thrown by the
// callback.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status read_file_chunks(const std::filesystem::path& path,
                        const std::function<void(const std::uint8_t*, std::size_t)>& chunk,
                        bool broken_pipe_ends) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return file_step_error(errno, "cannot open", path);
  FdCloser closer{fd};
  const auto buffer = std::make_unique<std::uint8_t[]>(kHashReadSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kHashReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && broken_pipe_ends) break;
      return file_step_error(errno, "cannot read", path);
    }
    if (n == 0) break;
    // A read may return fewer bytes than asked, so only the first n are passed on; the next read
    // overwrites them.
    chunk(buffer.get(), static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::vector<std::uint8_t>> hash_file(const std::filesystem::path& path, HashAlgo algo) {
  auto digester = make_digester(algo);
  Status read = read_file_chunks(
      path, [&](const std::uint8_t* data, std::size_t size) { digester->update(data, size); },
      /*broken_pipe_ends=*/true);
  if (!read) return std::move(read).error();
  return digester->finish();
}

Result<std::vector<std::uint8_t>> hash_open_file(int fd, const std::filesystem::path& path, HashAlgo algo) {
  auto digester = make_digester(algo);
  const auto buffer = std::make_unique<std::uint8_t[]>(kHashReadSize);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer.get(), kHashReadSize, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return file_step_error(errno, "cannot read", path);
    }
    if (n == 0) break;
    digester->update(buffer.get(), static_cast<std::size_t>(n));
    // Advances by what was read: after a short read of 4096 bytes the next starts at 4096. An
    // EINTR retry leaves the offset unchanged.
    offset += n;
  }
  return digester->finish();
}

}  // namespace korvel
