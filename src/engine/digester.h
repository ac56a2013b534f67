// Incremental digests behind one small interface: the engine's own MD5, CRC-32
// from zlib, and the SHA family and BLAKE2b from OpenSSL's EVP layer. Used by
// file hashing here and by post-processing's file digests.
//
// Error conventions: constructing an EVP digest that the library cannot give
// is a programming fault (asserted); updates and finishing do not fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/hash.h"
#include "engine/md5.h"

struct evp_md_ctx_st;
struct evp_md_st;

namespace korvel {

class Digester {
 public:
  virtual ~Digester() = default;
  virtual void update(const std::uint8_t* data, std::size_t size) = 0;
  virtual std::vector<std::uint8_t> finish() = 0;
};

class Md5Digester final : public Digester {
 public:
  void update(const std::uint8_t* data, std::size_t size) override { md5_.update(data, size); }
  std::vector<std::uint8_t> finish() override;

 private:
  Md5 md5_;
};

// CRC-32/ISO-HDLC, output big-endian.
class Crc32Digester final : public Digester {
 public:
  void update(const std::uint8_t* data, std::size_t size) override;
  std::vector<std::uint8_t> finish() override;

 private:
  unsigned long crc_ = 0;
};

// Any OpenSSL message digest (EVP_sha256(), EVP_blake2b512(), ...).
class EvpDigester final : public Digester {
 public:
  explicit EvpDigester(const evp_md_st* md);
  ~EvpDigester() override;
  EvpDigester(const EvpDigester&) = delete;
  EvpDigester& operator=(const EvpDigester&) = delete;
  void update(const std::uint8_t* data, std::size_t size) override;
  std::vector<std::uint8_t> finish() override;

 private:
  evp_md_ctx_st* ctx_;
};

std::unique_ptr<Digester> make_digester(HashAlgo algo);

}  // namespace korvel
