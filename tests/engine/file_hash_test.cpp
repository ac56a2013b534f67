// File digests agree with the reference tools at the block and buffer edges.
#include "engine/file_hash.h"

#include <gtest/gtest.h>

#include "engine/md5.h"
#include "support/digest_fixtures.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

const std::vector<std::size_t> kSizes = {0, 55, 56, 63, 64, 1048575, 1048576, 1048577};

TEST(HashFile, AgreesWithCoreutilsAtTheEdges) {
  const std::vector<std::pair<HashAlgo, std::string>> tools = {
      {HashAlgo::Md5, "md5sum"},
      {HashAlgo::Sha1, "sha1sum"},
      {HashAlgo::Sha256, "sha256sum"},
      {HashAlgo::Sha512, "sha512sum"}};
  test::TempDir dir;
  for (std::size_t n : kSizes) {
    const fs::path file = dir / ("f" + std::to_string(n));
    test::write_file(file, test::pseudo_random_bytes(n));
    for (const auto& [algo, tool] : tools) {
      SCOPED_TRACE(tool + " " + std::to_string(n));
      auto d = hash_file(file, algo);
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->size(), digest_length(algo));
      EXPECT_EQ(to_hex(*d), test::reference_digest(tool, file));
    }
  }
}

TEST(HashFile, Crc32IsZlibsBigEndian) {
  test::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "00000000"},
      {"123456789", "cbf43926"},
      {"The quick brown fox jumps over the lazy dog", "414fa339"}};
  for (const auto& [text, hex] : cases) {
    test::write_file(dir / "c", text);
    auto d = hash_file(dir / "c", HashAlgo::Crc32);
    ASSERT_TRUE(d);
    EXPECT_EQ(to_hex(*d), hex);
    // The usual 8-digit form given as an expected checksum matches the file.
    EXPECT_EQ(*d, from_hex(hex).value());
  }
}

TEST(HashFile, MissingFileIsAnIoError) {
  test::TempDir dir;
  auto d = hash_file(dir / "absent", HashAlgo::Sha256);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), OutcomeKind::Io);
  EXPECT_EQ(d.error().io_error(), std::errc::no_such_file_or_directory);
}

TEST(Md5, SplitUpdatesGiveTheOneShotDigest) {
  const std::string data = test::pseudo_random_bytes(300);
  Md5 whole;
  whole.update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  const auto expected = whole.finish();
  for (std::size_t cut : {1u, 55u, 63u, 64u, 65u, 128u, 299u}) {
    Md5 parts;
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    parts.update(p, cut);
    parts.update(p + cut, data.size() - cut);
    EXPECT_EQ(parts.finish(), expected) << cut;
  }
}

}  // namespace
}  // namespace korvel
