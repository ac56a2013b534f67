#include "engine/row_digest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstdint>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace korvel {
namespace {

std::uint32_t zlib_crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The digest of a row is zlib's CRC-32 of its bytes, kept piece by piece, and
// two rows' digests join into the digest of their bytes in order.
TEST(RowDigest, KeptPieceByPieceAndJoinedWithoutTheBytes) {
  const std::string a = "the first row's bytes";
  const std::string b = "and then the second's";
  EXPECT_EQ(extend_row_digest(kEmptyRowDigest, ""), kEmptyRowDigest);
  EXPECT_EQ(extend_row_digest(extend_row_digest(kEmptyRowDigest, a.substr(0, 5)), a.substr(5)), zlib_crc(a));
  EXPECT_EQ(join_row_digests(zlib_crc(a), zlib_crc(b), b.size()), zlib_crc(a + b));
  EXPECT_EQ(join_row_digests(zlib_crc(a), kEmptyRowDigest, 0), zlib_crc(a));
  // Lengths past every width the computation takes at once, from any start:
  // the digests states already hold stay true.
  std::string bytes(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (const std::size_t length : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{63},
                                   std::size_t{64}, std::size_t{4095}, bytes.size() - 3}) {
    SCOPED_TRACE(length);
    const std::string_view piece = std::string_view(bytes).substr(3, length);
    EXPECT_EQ(extend_row_digest(kEmptyRowDigest, piece), zlib_crc(piece));
    EXPECT_EQ(extend_row_digest(zlib_crc(a), piece), zlib_crc(a + std::string(piece)));
  }
}

#if defined(__x86_64__)
// Which components of the processor's vector state are in use (XGETBV with
// ECX = 1), or nullopt where the processor cannot say.
std::optional<std::uint64_t> vector_state_in_use() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) return std::nullopt;
  if (__get_cpuid_count(0xd, 1, &a, &b, &c, &d) == 0 || (a & (1u << 2)) == 0) return std::nullopt;
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  return (std::uint64_t{hi} << 32) | lo;
}

// A digest leaves the upper halves of the vector registers unused: the SSE
// code that runs after it (the compiler's, libc's) would otherwise pay for
// them in every instruction until something clears them. A processor that
// cannot say which state is in use shows nothing to check beyond the digest.
TEST(RowDigest, LeavesTheUpperHalvesOfTheVectorRegistersUnused) {
  const std::string bytes(std::size_t{64} << 10, 'x');
  const std::uint32_t digest = extend_row_digest(kEmptyRowDigest, bytes);
  const std::optional<std::uint64_t> in_use = vector_state_in_use();
  EXPECT_EQ(digest, zlib_crc(bytes));
  // Bit 2: the upper halves of ymm0-15; bit 6: the upper halves of zmm0-15.
  if (in_use) {
    EXPECT_EQ(*in_use & 0x44u, 0u) << "in use: 0x" << std::hex << *in_use;
  }
}
#endif

// The check reads what the part file holds for every saved segment: a segment
// whose bytes are not those its digest was kept over goes back to its start
// and counts as fetched again; the others, and segments holding nothing, stay.
// An earlier version's segments take the digests of what the file holds.
TEST(RowDigest, TheCheckSendsBackOnlyTheSegmentsThatDiffer) {
  test::TempDir dir;
  const auto path = dir.path() / "f.krv.part";
  std::string bytes(3000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  test::write_file(path, bytes);
  auto segment = [&](std::uint64_t start, std::uint64_t cursor, std::uint64_t end) {
    return SavedSegment{start, cursor, end, zlib_crc(std::string_view(bytes).substr(start, cursor - start))};
  };
  const std::vector<SavedSegment> saved = {segment(0, 700, 1000), segment(1000, 1500, 2000),
                                           segment(2000, 2000, 3000)};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto same = read_saved_bytes(fd, path, saved, DigestUse::Check);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->segments, saved);
  EXPECT_EQ(same->fetched_again, 0u);

  bytes[1499] ^= 1;  // the last byte of the second segment's
  test::write_file(path, bytes);
  auto changed = read_saved_bytes(fd, path, saved, DigestUse::Check);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->segments, (std::vector<SavedSegment>{saved[0], {1000, 1000, 2000, 0}, saved[2]}));
  EXPECT_EQ(changed->fetched_again, 500u);

  std::vector<SavedSegment> undigested = saved;
  for (SavedSegment& s : undigested) s.digest = 0;
  auto taken = read_saved_bytes(fd, path, undigested, DigestUse::Take);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(taken->segments, (std::vector<SavedSegment>{saved[0], segment(1000, 1500, 2000), saved[2]}));
  EXPECT_EQ(taken->fetched_again, 0u);

  // A part file shorter than its segments claim cannot be read as they say.
  ASSERT_EQ(::truncate(path.c_str(), 1200), 0);
  auto short_file = read_saved_bytes(fd, path, saved, DigestUse::Check);
  ASSERT_FALSE(short_file);
  EXPECT_NE(short_file.error().message().find(path.string()), std::string::npos) << short_file.error().message();
  ::close(fd);
}

}  // namespace
}  // namespace korvel
