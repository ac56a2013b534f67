/*
 * Computes MD5 digests over data that arrives in pieces of any size. update() completes a pending
 * partial block first, compresses whole blocks directly from the input and keeps the remainder;
 * finish() pads that remainder, adds the message length and writes out the state. The chaining
 * state passes through compress_one() one block at a time, so blocks must be given in message
 * order.
 */
#include "engine/md5.h"

#include <algorithm>
#include <cstring>

namespace korvel {

namespace {

// Per-step constants: floor(2^32 * |sin(i)|), i = 1..64.
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since a shift by 32 is undefined; the table's amounts run from 4 to
// 23.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return x << n | x >> (32 - n); }

// Builds the word from single bytes, so neither the host's byte order nor the alignment of `p`
// matters.
std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void compress_one(Md5State& st, const std::uint8_t* block) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  // Every round of 16 steps uses each message word once, in its own order: step 16 takes word 1
  // and step 17 takes word 6.
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    std::uint32_t f;
    int g;
    switch (round) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    const std::uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding to the previous state, rather than replacing it, chains this block to those before it.
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

}  // namespace

void md5_compress(Md5State& state, const std::uint8_t* data, std::size_t blocks) {
  for (std::size_t i = 0; i < blocks; ++i) compress_one(state, data + 64 * i);
}

void Md5::update(const std::uint8_t* data, std::size_t size) {
  total_bytes_ += size;
  if (partial_size_ > 0) {
    // With 60 bytes pending and 10 arriving, 4 complete the block and 6 become the new remainder.
    const std::size_t take = std::min(size, 64 - partial_size_);
    std::memcpy(partial_.data() + partial_size_, data, take);
    partial_size_ += take;
    data += take;
    size -= take;
    // Must return here: going on would set partial_size_ to 0 and lose the pending bytes.
    if (partial_size_ < 64) return;
    md5_compress(state_, partial_.data(), 1);
    partial_size_ = 0;
  }
  const std::size_t blocks = size / 64;
  if (blocks > 0) md5_compress(state_, data, blocks);
  const std::size_t rest = size - blocks * 64;
  if (rest > 0) std::memcpy(partial_.data(), data + blocks * 64, rest);
  partial_size_ = rest;
}

// Call once, after the last update(): the padding is compressed into state_, which is not reset.
std::array<std::uint8_t, 16> Md5::finish() {
  const std::uint64_t bits = total_bytes_ * 8;
  std::uint8_t tail[128] = {};
  std::memcpy(tail, partial_.data(), partial_size_);
  tail[partial_size_] = 0x80;
  // The length needs 8 free bytes after the 0x80 marker: one block or two.
  const std::size_t blocks = partial_size_ + 1 + 8 <= 64 ? 1 : 2;
  // The length is in bits, lowest byte first, in the last 8 bytes of the final block.
  for (int i = 0; i < 8; ++i) tail[blocks * 64 - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  md5_compress(state_, tail, blocks);
  std::array<std::uint8_t, 16> out{};
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) out[4 * w + i] = static_cast<std::uint8_t>(state_[w] >> (8 * i));
  }
  return out;
}

}  // namespace korvel
