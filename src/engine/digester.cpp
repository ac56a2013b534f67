/*
 * Turns data fed in pieces into a checksum returned as bytes, for callers that know only the
 * Digester interface. The caller feeds update in stream order and calls finish once, because a
 * finished EVP context takes no more data.
 */
#include "engine/digester.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cassert>
#include <climits>

namespace korvel {

std::vector<std::uint8_t> Md5Digester::finish() {
  const auto d = md5_.finish();
  return {d.begin(), d.end()};
}

void Crc32Digester::update(const std::uint8_t* data, std::size_t size) {
  // zlib takes the length as a 32-bit count.
  while (size > 0) {
    // A size above UINT_MAX goes in several rounds: 5368709120 bytes become 4294967295 and then
    // 1073741825. An empty piece skips the loop and leaves the running value alone.
    const auto n = static_cast<uInt>(size > UINT_MAX ? UINT_MAX : size);
    crc_ = ::crc32(crc_, data, n);
    data += n;
    size -= n;
  }
}

std::vector<std::uint8_t> Crc32Digester::finish() {
  const auto v = static_cast<std::uint32_t>(crc_);
  // The highest byte goes first, so 0xCBF43926 gives CB, F4, 39, 26.
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

EvpDigester::EvpDigester(const evp_md_st* md) : ctx_(EVP_MD_CTX_new()) {
  [[maybe_unused]] const int ok = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
  assert(ok);
}

EvpDigester::~EvpDigester() { EVP_MD_CTX_free(ctx_); }

void EvpDigester::update(const std::uint8_t* data, std::size_t size) {
  EVP_DigestUpdate(ctx_, data, size);
}

std::vector<std::uint8_t> EvpDigester::finish() {
  // Starts at the largest size EVP can write, then shrinks to the length reported, 32 for SHA-256.
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  out.resize(len);
  return out;
}

std::unique_ptr<Digester> make_digester(HashAlgo algo) {
  switch (algo) {
    case HashAlgo::Crc32: return std::make_unique<Crc32Digester>();
    case HashAlgo::Md5: return std::make_unique<Md5Digester>();
    case HashAlgo::Sha1: return std::make_unique<EvpDigester>(EVP_sha1());
    case HashAlgo::Sha256: return std::make_unique<EvpDigester>(EVP_sha256());
    case HashAlgo::Sha512: return std::make_unique<EvpDigester>(EVP_sha512());
  }
  // Reached only by a value without a case above; the function must still return a digester.
  return std::make_unique<EvpDigester>(EVP_sha256());
}

}  // namespace korvel
