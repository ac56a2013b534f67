// Expected-checksum texts and the digests servers advertise in headers.
#include "engine/checksum.h"

#include <gtest/gtest.h>

#include "core/base64.h"

namespace korvel {
namespace {

// Sixty-four digits, two for each of the 32 bytes of a SHA-256 digest. Rows below cut it at 32 and
// 63 digits, so its length matters to them; no test hashes data to compare with it.
const std::string kSha256Hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Used in rows with no algorithm name before it, where its 32 digits alone must select MD5.
const std::string kMd5Hex = "d41d8cd98f00b204e9800998ecf8427e";

struct SpecCase {
  std::string text;
  std::optional<HashAlgo> algo;  // nullopt: the text is not a checksum
};

// A name matches whatever its case and wherever its dashes stand, but not with an underscore, and
// the digest must then have that algorithm's length: 40 digits after "sha256:" are refused though
// they would pass alone as SHA-1. Without a name the digit count decides, so 30 digits, though
// whole bytes, name no algorithm.
TEST(ParseChecksumSpec, Table) {
  const std::vector<SpecCase> cases = {
      {"sha256:" + kSha256Hex, HashAlgo::Sha256},
      {"SHA-256:" + kSha256Hex, HashAlgo::Sha256},
      {"S-H-A-256=" + kSha256Hex, HashAlgo::Sha256},
      {"sha256=" + std::string("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"),
       HashAlgo::Sha256},
      {"  sha256:" + kSha256Hex + "  ", HashAlgo::Sha256},
      {"sha256: " + kSha256Hex + " trailing words", HashAlgo::Sha256},
      {std::string(8, 'a'), HashAlgo::Crc32},
      {std::string(32, 'a'), HashAlgo::Md5},
      {std::string(40, 'a'), HashAlgo::Sha1},
      {std::string(64, 'a'), HashAlgo::Sha256},
      {std::string(128, 'a'), HashAlgo::Sha512},
      {std::string(30, 'a'), std::nullopt},
      {std::string(33, 'a'), std::nullopt},
      // A checksum listing line: the text before ":" holds a blank, so no name.
      {kMd5Hex + "  file.iso", HashAlgo::Md5},
      {kMd5Hex + "  weird:name=x.iso", HashAlgo::Md5},
      {"sha_256:" + kSha256Hex, std::nullopt},
      {"blake2b:" + kSha256Hex, std::nullopt},
      {":" + kSha256Hex, std::nullopt},
      {"sha256:" + std::string(40, 'a'), std::nullopt},
      {"md5:", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"crc32:cbf43926", HashAlgo::Crc32},
      {"sha256:" + kSha256Hex.substr(0, 63) + "g", std::nullopt},
      // Only the first run of non-blank characters is the digest.
      {"sha256:" + kSha256Hex.substr(0, 32) + " " + kSha256Hex.substr(32), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto h = parse_checksum_spec(c.text);
    // Ends the test at a mismatch, so the dereference of c.algo below is reached only when both
    // optionals hold a value.
    ASSERT_EQ(h.has_value(), c.algo.has_value());
    if (h) {
      EXPECT_EQ(h->algo, *c.algo);
      // The length is in bytes, half the digits: 64 digits give 32. The byte values are left to
      // the next test.
      EXPECT_EQ(h->value.size(), digest_length(*c.algo));
    }
  }
}

// "CB" must become 0xcb; taking the low nibble first would give 0xbc. The upper-case digits are
// read as well.
TEST(ParseChecksumSpec, DigitsDecodeHighNibbleFirst) {
  const auto h = parse_checksum_spec("crc32:CBF43926");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->value, (std::vector<std::uint8_t>{0xcb, 0xf4, 0x39, 0x26}));
}

TEST(FormatHash, ReadsBackToTheSameHash) {
  for (HashAlgo a : kHashAlgos) {
    Hash h{a, std::vector<std::uint8_t>(digest_length(a))};
    // The factor 37 is odd, so no byte value repeats within a digest of up to 256 bytes, and a
    // swapped or lost byte changes the hash. Byte 7 is 259 mod 256 = 3, which needs its leading
    // zero when written.
    for (std::size_t i = 0; i < h.value.size(); ++i) h.value[i] = static_cast<std::uint8_t>(i * 37);
    const std::string text = format_hash(h);
    EXPECT_TRUE(text.starts_with(std::string(short_word(a)) + ":"));
    // An empty result compares unequal to h, so a failed parse is reported here too.
    EXPECT_EQ(parse_checksum_spec(text), h) << text;
  }
  // Fixes the exact text, which a round trip cannot: lower-case digits, and 0x0a written as "0a".
  EXPECT_EQ(format_hash({HashAlgo::Crc32, {0x0a, 0x1b, 0x2c, 0x3d}}), "crc32:0a1b2c3d");
}

TEST(RemoveDashes, DropsEveryDash) {
  EXPECT_EQ(remove_dashes("SHA-256"), "SHA256");
  EXPECT_EQ(remove_dashes("--"), "");
  EXPECT_EQ(remove_dashes(""), "");
  EXPECT_EQ(remove_dashes("md5"), "md5");
}

// ---- header digests --------------------------------------------------------

std::string b64(std::size_t n, std::uint8_t fill) {
  // Sixteen bytes encode to 24 characters ending in "==", which is why the missing-padding row
  // keeps 22.
  std::vector<std::uint8_t> v(n, fill);
  return base64_encode(v.data(), v.size());
}

// Headers are appended in the order listed. Without an algorithm no digest is expected and the
// fill is not looked at.
struct HeaderCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<HashAlgo> algo;
  std::uint8_t fill = 0;  // the byte the winning digest is made of
};

// The stronger algorithm wins wherever it stands. On a tie the header's name decides, not the
// order of appending: the digest header is appended first with fill 5 and still beats repr-digest
// with fill 4. Inside one value the later candidate wins, 12 over 11, yet of two content-md5
// headers the first counts.
TEST(ExpectedDigestFromHeaders, Table) {
  const std::vector<HeaderCase> cases = {
      {"strongest wins", {{"digest", "md5=" + b64(16, 1) + ", sha-256=" + b64(32, 2)}},
       HashAlgo::Sha256, 2},
      {"repr-digest byte sequence in colons", {{"repr-digest", "sha-256=:" + b64(32, 3) + ":"}},
       HashAlgo::Sha256, 3},
      {"digest after repr-digest wins a tie",
       {{"digest", "sha-256=" + b64(32, 5)}, {"repr-digest", "sha-256=" + b64(32, 4)}},
       HashAlgo::Sha256, 5},
      {"x-goog-hash after content-md5 wins",
       {{"x-goog-hash", "md5=" + b64(16, 7)}, {"content-md5", b64(16, 6)}}, HashAlgo::Md5, 7},
      {"x-goog-hash crc32c ignored", {{"x-goog-hash", "crc32c=AAAAAA==, md5=" + b64(16, 8)}},
       HashAlgo::Md5, 8},
      {"x-goog-hash upper-case name ignored", {{"x-goog-hash", "MD5=" + b64(16, 8)}},
       std::nullopt},
      {"sha-384 and id-sha-256 ignored",
       {{"digest", "sha-384=" + b64(48, 1) + ", id-sha-256=" + b64(32, 1)}}, std::nullopt},
      {"wrong length ignored", {{"digest", "sha-256=" + b64(31, 1)}}, std::nullopt},
      {"sha means SHA-1", {{"digest", "SHA=" + b64(20, 9)}}, HashAlgo::Sha1, 9},
      {"sha-512 beats later md5", {{"digest", "sha-512=" + b64(64, 10)}, {"content-md5", b64(16, 1)}},
       HashAlgo::Sha512, 10},
      {"missing padding ignored", {{"content-md5", b64(16, 1).substr(0, 22)}}, std::nullopt},
      {"url-safe alphabet ignored", {{"content-md5", "-_" + b64(16, 0xff).substr(2)}}, std::nullopt},
      {"non-zero pad bits ignored", {{"content-md5", "AQEBAQEBAQEBAQEBAQEBAR=="}}, std::nullopt},
      {"later equal candidate wins inside one value",
       {{"digest", "md5=" + b64(16, 11) + ",md5=" + b64(16, 12)}}, HashAlgo::Md5, 12},
      {"only the first content-md5", {{"content-md5", b64(16, 13)}, {"content-md5", b64(16, 14)}},
       HashAlgo::Md5, 13},
      {"non-ASCII value ignored whole",
       {{"digest", "sha-256=" + b64(32, 1) + ", md5=\xc3\xa9"}}, std::nullopt},
      {"empty name skipped", {{"digest", "=" + b64(16, 1)}}, std::nullopt},
      {"no headers", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap h;
    for (const auto& [n, v] : c.headers) h.append(n, v);
    const auto d = expected_digest_from_headers(h);
    ASSERT_EQ(d.has_value(), c.algo.has_value());
    if (d) {
      EXPECT_EQ(d->algo, *c.algo);
      // Competing candidates in a row have different fills, so comparing every byte also shows
      // which one won.
      EXPECT_EQ(d->value, std::vector<std::uint8_t>(digest_length(*c.algo), c.fill));
    }
  }
}

}  // namespace
}  // namespace korvel
