// Digest records of the transfer engine: the algorithms an expected checksum may
// use (HashAlgo, in rank order: a later one is the stronger), a digest with its
// algorithm (Hash), their fixed names, and the text form "sha256:<hex>".
//
// Error conventions: nothing here fails; decoding hex returns nullopt on bad input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class HashAlgo : std::uint8_t { Crc32 = 0, Md5 = 1, Sha1 = 2, Sha256 = 3, Sha512 = 4 };

inline constexpr std::size_t kHashAlgoCount = 5;
inline constexpr std::array<HashAlgo, kHashAlgoCount> kHashAlgos = {
    HashAlgo::Crc32, HashAlgo::Md5, HashAlgo::Sha1, HashAlgo::Sha256, HashAlgo::Sha512};

struct HashAlgoInfo {
  std::string_view json_name;     // "Sha256": the name in the resume-state file
  std::string_view display_name;  // "SHA-256"
  std::string_view short_word;    // "sha256": display name lower-cased, dashes removed
  std::size_t digest_length;      // bytes
};

inline constexpr std::array<HashAlgoInfo, kHashAlgoCount> kHashAlgoTable = {{
    {"Crc32", "CRC32", "crc32", 4},
    {"Md5", "MD5", "md5", 16},
    {"Sha1", "SHA-1", "sha1", 20},
    {"Sha256", "SHA-256", "sha256", 32},
    {"Sha512", "SHA-512", "sha512", 64},
}};

constexpr const HashAlgoInfo& hash_algo_info(HashAlgo a) {
  return kHashAlgoTable[static_cast<std::size_t>(a)];
}
constexpr std::string_view json_name(HashAlgo a) { return hash_algo_info(a).json_name; }
constexpr std::string_view display_name(HashAlgo a) { return hash_algo_info(a).display_name; }
constexpr std::string_view short_word(HashAlgo a) { return hash_algo_info(a).short_word; }
constexpr std::size_t digest_length(HashAlgo a) { return hash_algo_info(a).digest_length; }

// The algorithm whose short word is exactly `word` ("sha256"), if any.
std::optional<HashAlgo> hash_algo_from_short_word(std::string_view word);
// The algorithm whose resume-state name is exactly `name` ("Sha256"), if any.
std::optional<HashAlgo> hash_algo_from_json_name(std::string_view name);

// A digest with its algorithm. A CRC-32 value holds the checksum big-endian.
struct Hash {
  HashAlgo algo = HashAlgo::Sha256;
  std::vector<std::uint8_t> value;

  bool operator==(const Hash&) const = default;
};

// A copy of the text with every "-" removed ("SHA-256" -> "SHA256").
std::string remove_dashes(std::string_view text);

// Lower-case hexadecimal, two digits a byte, high digit first.
std::string to_hex(const std::uint8_t* data, std::size_t size);
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  return to_hex(bytes.data(), bytes.size());
}
// Decodes hexadecimal text (either case, even length); nullopt on anything else.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// "{short word}:{lower-case hex}", e.g. "crc32:0a1b2c3d".
std::string format_hash(const Hash& h);

}  // namespace korvel
