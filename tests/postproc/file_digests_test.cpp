// The five-digest pass agrees with coreutils at the block and buffer edges.
#include "postproc/file_digests.h"

#include <gtest/gtest.h>

#include "support/digest_fixtures.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Compares digests computed in one call with those of the coreutils programs, then checks the
// result map, the error for a missing file and the reading of algorithm names. The map is keyed by
// the algorithm's name, which is also how the first test pairs each digest with its tool.
TEST(ComputeDigests, AgreesWithCoreutilsAtTheEdges) {
  const std::map<std::string, std::string> tools = {{"md5", "md5sum"},
                                                    {"sha1", "sha1sum"},
                                                    {"sha256", "sha256sum"},
                                                    {"sha512", "sha512sum"},
                                                    {"blake2b", "b2sum"}};
  test::TempDir dir;
  // The sizes surround the points where padding needs another block. A 64-byte block holds 55 data
  // bytes beside the 0x80 byte and an 8-byte length, so 56 spills over; SHA-512, with 128-byte
  // blocks and a 16-byte length, spills at 112. The last two are 1 MiB and one byte more.
  for (std::size_t n : {0u, 55u, 56u, 63u, 64u, 111u, 112u, 127u, 128u, 1048576u, 1048577u}) {
    const fs::path file = dir / ("f" + std::to_string(n));
    test::write_file(file, test::pseudo_random_bytes(n));
    auto d = compute_digests(file, kChecksumAlgorithms);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_EQ(d->size(), 5u);
    for (const auto& [name, tool] : tools) {
      SCOPED_TRACE(tool + " " + std::to_string(n));
      EXPECT_EQ(d->at(name), test::reference_digest(tool, file));
    }
  }
}

TEST(ComputeDigests, MapHoldsWhatWasAskedInNameOrder) {
  test::TempDir dir;
  test::write_file(dir / "f", "abc");
  // Asking twice for one algorithm is allowed and gives a single entry.
  const std::vector<ChecksumAlgorithm> twice = {ChecksumAlgorithm::sha256,
                                                ChecksumAlgorithm::sha256};
  auto one = compute_digests(dir / "f", twice);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->begin()->first, "sha256");

  auto all = compute_digests(dir / "f", kChecksumAlgorithms);
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *all) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"blake2b", "md5", "sha1", "sha256", "sha512"}));
  // BLAKE2b is used at its full 512 bits: 64 bytes, or 128 hex digits.
  EXPECT_EQ(all->at("blake2b").size(), 128u);
  EXPECT_EQ(all->at("md5"), "900150983cd24fb0d6963f7d28e17f72");

  // An empty request succeeds with an empty map, but only because the file exists.
  auto none = compute_digests(dir / "f", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The file is checked even when there is nothing to compute, so an empty request cannot hide a
// missing file.
TEST(ComputeDigests, MissingFileIsAnIoErrorEvenWithNoAlgorithm) {
  test::TempDir dir;
  auto d = compute_digests(dir / "absent", {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), OutcomeKind::Io);
  EXPECT_EQ(d.error().exit_status(), 1);
  EXPECT_TRUE(d.error().text().starts_with("I/O error: ")) << d.error().text();
}

// Case, surrounding blanks and hyphens are ignored, so "sha-5-12" reads as sha512. An underscore
// is not dropped, and "-" leaves no name at all.
TEST(ParseChecksumAlgorithm, Table) {
  const std::vector<std::pair<std::string, std::optional<ChecksumAlgorithm>>> cases = {
      {"SHA-256", ChecksumAlgorithm::sha256}, {" sha256 ", ChecksumAlgorithm::sha256},
      {"MD5", ChecksumAlgorithm::md5},        {"md-5", ChecksumAlgorithm::md5},
      {"BLAKE2b", ChecksumAlgorithm::blake2b}, {"sha-5-12", ChecksumAlgorithm::sha512},
      {"sha384", std::nullopt},               {"crc32", std::nullopt},
      {"sha_256", std::nullopt},              {"", std::nullopt},
      {"-", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_checksum_algorithm(text), expected) << text;
  }
}

}  // namespace
}  // namespace korvel
