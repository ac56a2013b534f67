/*
 * Draws random bytes from the kernel, or from the library's device when that gives out, and spells
 * them as file name characters or as a UUID.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <random>

namespace korvel {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < b.size()) {  // no kernel source: fall back to the library's device
    std::random_device rd;
    // Refills the whole array, including bytes getrandom had already delivered.
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  return b;
}

}  // namespace

std::string random_name_part(std::size_t n) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    for (std::uint8_t x : random_bytes<16>()) {
      // Bytes 252 to 255 would map to a-d once more and favour them; once n characters are there,
      // the rest of the batch is dropped.
      if (x >= 252 || out.size() == n) continue;  // 252 = 7 * 36: no bias
      out += kChars[x % 36];
    }
  }
  return out;
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b = random_bytes<16>();
  // Only the high bits are fixed: 0xAB here becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace korvel
