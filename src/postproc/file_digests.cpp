/*
 * Computes several digests of a file in one read and turns algorithm names into enum values.
 * compute_digests builds one digester per algorithm, hands each chunk to all of them, and finishes
 * them only once the whole file has been read. Both functions walk kChecksumAlgorithms, so a new
 * algorithm has to be added there, in the name table and in digester_for.
 */
#include "postproc/file_digests.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/text.h"
#include "engine/digester.h"
#include "engine/file_hash.h"
#include "engine/hash.h"

namespace korvel {

namespace {

std::unique_ptr<Digester> digester_for(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::md5: return std::make_unique<Md5Digester>();
    case ChecksumAlgorithm::sha1: return std::make_unique<EvpDigester>(EVP_sha1());
    case ChecksumAlgorithm::sha256: return std::make_unique<EvpDigester>(EVP_sha256());
    case ChecksumAlgorithm::sha512: return std::make_unique<EvpDigester>(EVP_sha512());
    case ChecksumAlgorithm::blake2b: return std::make_unique<EvpDigester>(EVP_blake2b512());
  }
  return nullptr;
}

}  // namespace

Result<FileDigests> compute_digests(const std::filesystem::path& path,
                                    std::span<const ChecksumAlgorithm> algorithms) {
  // Fixed order md5, sha1, sha256, sha512, blake2b; each at most once.
  std::vector<std::pair<ChecksumAlgorithm, std::unique_ptr<Digester>>> active;
  // Walking the constant list instead of the argument is what drops repeats: {sha256, md5, sha256}
  // gives one md5 and one sha256 digester.
  for (ChecksumAlgorithm a : kChecksumAlgorithms) {
    if (std::find(algorithms.begin(), algorithms.end(), a) != algorithms.end()) {
      active.emplace_back(a, digester_for(a));
    }
  }
  Status read = read_file_chunks(path, [&](const std::uint8_t* data, std::size_t size) {
    for (auto& [algo, d] : active) d->update(data, size);
  });
  if (!read) return std::move(read).error();
  FileDigests out;
  for (auto& [algo, d] : active) out.emplace(std::string(to_text(algo)), to_hex(d->finish()));
  return out;
}

std::optional<ChecksumAlgorithm> parse_checksum_algorithm(std::string_view text) {
  // " SHA-256 " becomes "sha256" here and matches; a text that trims to nothing matches no name.
  const std::string word = remove_dashes(ascii_lower(trim_unicode(text)));
  for (ChecksumAlgorithm a : kChecksumAlgorithms) {
    if (to_text(a) == word) return a;
  }
  return std::nullopt;
}

}  // namespace korvel
