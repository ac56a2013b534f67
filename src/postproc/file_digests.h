// Digests of one file on disk in a single pass, for any subset of md5, sha1,
// sha256, sha512 and blake2b (512-bit), and the reading of algorithm names
// written by people ("SHA-256", " md5 ").
//
// Error conventions: an unreadable file is an Io Outcome with the system's
// error; no partial map is returned. Name parsing gives nullopt, never fails.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/outcome.h"

namespace korvel {

enum class ChecksumAlgorithm : std::uint8_t { md5 = 0, sha1 = 1, sha256 = 2, sha512 = 3, blake2b = 4 };

inline constexpr std::array<ChecksumAlgorithm, 5> kChecksumAlgorithms = {
    ChecksumAlgorithm::md5, ChecksumAlgorithm::sha1, ChecksumAlgorithm::sha256,
    ChecksumAlgorithm::sha512, ChecksumAlgorithm::blake2b};
inline constexpr std::array<std::string_view, 5> kChecksumAlgorithmNames = {
    "md5", "sha1", "sha256", "sha512", "blake2b"};

constexpr std::string_view to_text(ChecksumAlgorithm a) {
  return kChecksumAlgorithmNames[static_cast<std::size_t>(a)];
}

// Name text -> lower-case hex digest, ordered by name.
using FileDigests = std::map<std::string, std::string>;

// One read of the file feeds every algorithm asked for (repeats count once).
// An empty list still reads the file and gives an empty map.
Result<FileDigests> compute_digests(const std::filesystem::path& path,
                                    std::span<const ChecksumAlgorithm> algorithms);

// Trimmed, ASCII lower-cased, dashes removed, then one of the five names.
std::optional<ChecksumAlgorithm> parse_checksum_algorithm(std::string_view text);

}  // namespace korvel
