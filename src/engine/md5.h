// MD5 (RFC 1321): the block function md5_compress, shared with post-processing,
// and an incremental hasher built on it.
//
// Error conventions: nothing here fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvel {

using Md5State = std::array<std::uint32_t, 4>;
inline constexpr Md5State kMd5Initial = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Runs the MD5 block function over `blocks` whole 64-byte blocks at `data`
// (at least one), updating `state` in place.
void md5_compress(Md5State& state, const std::uint8_t* data, std::size_t blocks);

// Incremental MD5: whole blocks go straight from the caller's buffer to
// md5_compress; only a partial block is kept between updates.
class Md5 {
 public:
  void update(const std::uint8_t* data, std::size_t size);
  std::array<std::uint8_t, 16> finish();

 private:
  Md5State state_ = kMd5Initial;
  std::array<std::uint8_t, 64> partial_{};
  std::size_t partial_size_ = 0;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace korvel
