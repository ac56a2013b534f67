#include "engine/row_digest.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/file_ops.h"

namespace korvel {

namespace {

// Reads of the check: large enough that the disk, not the calls, sets the
// pace, small enough to add little to the process's peak memory.
constexpr std::size_t kCheckReadSize = std::size_t{256} << 10;

// The digest of [from, to) of the file open at `fd`.
Result<std::uint32_t> digest_in_file(int fd, const std::filesystem::path& path, std::uint64_t from,
                                     std::uint64_t to, char* buffer) {
  std::uint32_t digest = kEmptyRowDigest;
  while (from < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kCheckReadSize));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return file_step_error(errno, "cannot read", path);
    if (n == 0) return file_step_error(EIO, "cannot read", path);  // shorter than its state says
    digest = extend_row_digest(digest, {buffer, static_cast<std::size_t>(n)});
    from += static_cast<std::uint64_t>(n);
  }
  return digest;
}

#if defined(__x86_64__)
// ISA-L's CRC on processors with AVX-512 (crc32_gzip_refl_by16_10) returns
// with the upper halves of the vector registers still in use, which its
// callers' SSE code then pays for in every instruction until they are
// cleared: a twentieth of a loopback download's time. Cleared here, where
// the processor has AVX (the clearing instruction needs it).
__attribute__((target("avx"))) void clear_upper_vector_halves() { _mm256_zeroupper(); }

bool has_avx() {
  static const bool avx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return avx;
}
#endif

}  // namespace

// ISA-L's reflected CRC-32 is zlib's (the gzip CRC) at several times its
// speed; zlib joins two digests.
std::uint32_t extend_row_digest(std::uint32_t digest, std::string_view bytes) {
  const std::uint32_t out =
      ::crc32_gzip_refl(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
#if defined(__x86_64__)
  if (has_avx()) clear_upper_vector_halves();
#endif
  return out;
}

std::uint32_t join_row_digests(std::uint32_t before, std::uint32_t after, std::uint64_t after_length) {
  if (after_length == 0) return before;
  return static_cast<std::uint32_t>(::crc32_combine(before, after, static_cast<z_off_t>(after_length)));
}

Result<SavedBytes> read_saved_bytes(int fd, const std::filesystem::path& path,
                                    std::vector<SavedSegment> segments, DigestUse use) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto buffer = std::make_unique<char[]>(kCheckReadSize);
  SavedBytes out;
  for (SavedSegment& s : segments) {
    if (s.cursor == s.start) {
      s.digest = kEmptyRowDigest;
      continue;
    }
    auto held = digest_in_file(fd, path, s.start, s.cursor, buffer.get());
    if (!held) return std::move(held).error();
    if (use == DigestUse::Take) {
      s.digest = *held;
    } else if (*held != s.digest) {
      out.fetched_again += s.cursor - s.start;
      s.cursor = s.start;
      s.digest = kEmptyRowDigest;
    }
  }
  out.segments = std::move(segments);
  return out;
}

}  // namespace korvel
