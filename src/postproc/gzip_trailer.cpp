/*
 * Inflates a gzip file from start to end and throws the output away, so that zlib's own checks
 * decide whether it is sound. check_gzip_trailer reads chunks through File and feeds them to
 * Inflater, going on across concatenated members. It succeeds when the input ends right after a
 * member, or when the byte after a member cannot start another one. File and Inflater release the
 * descriptor and the zlib state on every return.
 */
#include "postproc/gzip_trailer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace korvel {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

Outcome corrupt(std::string_view why) {
  return Outcome::io(std::make_error_code(std::errc::io_error), fmt::format("corrupt gzip stream: {}", why));
}

Outcome read_error(int err) { return Outcome::io(std::error_code(err, std::system_category())); }

class File {
 public:
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  // Fills `buf` as far as the file allows: the count read, or -1 with errno.
  ssize_t read(unsigned char* buf, std::size_t size) const {
    // A read interrupted by a signal before any byte arrived is tried again and not reported as a
    // failure.
    for (;;) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

 private:
  int fd_;
};

class Inflater {
 public:
  // Adding 16 to the window bits makes zlib expect a gzip header and check the CRC and length at
  // the end of each member.
  Inflater() { ok_ = ::inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) ::inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

bool starts_with_magic(const unsigned char* p, std::size_t n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }

}  // namespace

Status check_gzip_trailer(const std::filesystem::path& file) {
  const File in(file);
  if (in.fd() < 0) return read_error(errno);
  std::array<unsigned char, kChunk> input{};
  std::array<unsigned char, kChunk> output{};
  ssize_t n = in.read(input.data(), input.size());
  if (n < 0) return read_error(errno);
  // A file of 0 or 1 bytes has no room for the magic and passes here too.
  if (!starts_with_magic(input.data(), static_cast<std::size_t>(n))) return {};
  Inflater inflater;
  if (!inflater.ok()) return corrupt("cannot start zlib");
  z_stream& z = inflater.z();
  z.next_in = input.data();
  z.avail_in = static_cast<uInt>(n);
  bool member_ended = false;
  for (;;) {
    // Refilling comes before the member_ended test, which reads next_in[0]: when a member ends
    // exactly at the end of a chunk, that byte is still to be read.
    if (z.avail_in == 0) {
      n = in.read(input.data(), input.size());
      if (n < 0) return read_error(errno);
      if (n == 0) break;
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(n);
    }
    if (member_ended) {
      // Another member follows only where a gzip header starts; bytes after
      // the last member (padding) are not part of the stream.
      if (z.next_in[0] != 0x1f) return {};
      ::inflateReset(&z);
      member_ended = false;
    }
    // The same buffer is overwritten each round, so memory use does not grow with the inflated
    // size.
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      member_ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return corrupt(z.msg ? z.msg : "inflate failed");
    }
  }
  if (!member_ended) return corrupt("unexpected end of file");
  return {};
}

}  // namespace korvel
