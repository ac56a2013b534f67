// Checksum files in GNU and BSD forms, the search beside a file, and the
// verification result in each of its sources.
#include <gtest/gtest.h>

#include <filesystem>

#include "postproc/checksum_files.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Checks how checksum text is read, how a checksum is looked for beside a file, and how a file is
// verified against one. The table test hands text straight to parse_checksum_file, while the
// fixture tests write a small file with known content and place sidecar or list files next to it.
// The verification test goes through three sources in one directory, so its ".md5" file may be
// written only after the case that finds nothing.
const std::string kSha256A(64, 'a');
const std::string kSha1(40, 'b');
// sha256 of "abc".
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// In GNU lines the digit count picks the algorithm: 40 gives sha1, 64 sha256, 128 sha512, and 48
// is refused. In BSD lines the tag picks it, so even the three digits "abc" are kept for MD5.
TEST(ParseChecksumFile, LineForms) {
  struct Case {
    const char* label;
    std::string text;
    // nullopt accepts an entry for any file name; otherwise the last path component has to match,
    // case included.
    std::optional<std::string> name;
    // nullopt means that the text holds no usable entry for the name, which is an ordinary result
    // and not an error.
    std::optional<ExpectedChecksum> want;
  };
  // The same digest as kSha256A in capitals; the row expects kSha256A back, so the parser has to
  // lower the hex.
  const std::string upper(64, 'A');
  // A digest without a name counts only when it stands alone: the same text with a "stray" line
  // after it gives nullopt. A bare CR does not split lines, so the a.iso entry behind one is not
  // seen.
  const Case cases[] = {
      {"GNU", kSha256A + "  a.iso\n", "a.iso", ExpectedChecksum{ChecksumAlgorithm::sha256, kSha256A}},
      {"GNU binary marker, uppercase hex", upper + " *a.iso\n", "a.iso",
       ExpectedChecksum{ChecksumAlgorithm::sha256, kSha256A}},
      {"GNU other name", kSha256A + "  other.iso\n", "a.iso", std::nullopt},
      {"GNU any name", kSha256A + "  other.iso\n", std::nullopt,
       ExpectedChecksum{ChecksumAlgorithm::sha256, kSha256A}},
      {"GNU path ends in the name", kSha256A + "  dir/a.iso", "a.iso",
       ExpectedChecksum{ChecksumAlgorithm::sha256, kSha256A}},
      {"GNU 48 digits refused", std::string(48, 'c') + "  a.iso", "a.iso", std::nullopt},
      {"GNU 128 digits are sha512", std::string(128, 'd') + "  a.iso", "a.iso",
       ExpectedChecksum{ChecksumAlgorithm::sha512, std::string(128, 'd')}},
      {"GNU blank in name", kSha256A + "  my file.iso\n" + kSha1 + "  x\n", "my file.iso", std::nullopt},
      {"BSD SHA-512 any case", "sha-512 (dir/a.iso) = " + std::string(128, 'E'), "a.iso",
       ExpectedChecksum{ChecksumAlgorithm::sha512, std::string(128, 'e')}},
      {"BSD name is case-sensitive", "SHA256 (A.ISO) = " + kSha256A, "a.iso", std::nullopt},
      {"BSD short digest kept", "MD5 (a.iso) = abc", "a.iso", ExpectedChecksum{ChecksumAlgorithm::md5, "abc"}},
      {"BSD blake2b", "BLAKE2b (a\\a.iso) = 0F", "a.iso", ExpectedChecksum{ChecksumAlgorithm::blake2b, "0f"}},
      {"comments and CRLF", "# list\r\n\r\n" + kSha1 + "  a.iso\r\n", "a.iso",
       ExpectedChecksum{ChecksumAlgorithm::sha1, kSha1}},
      {"lone digest", "  " + kSha1 + "  \n", "a.iso", ExpectedChecksum{ChecksumAlgorithm::sha1, kSha1}},
      {"lone digest with a stray line", kSha1 + "\nstray\n", "a.iso", std::nullopt},
      {"second entry names the file", kSha1 + "  x.iso\n" + kSha256A + "  a.iso\n", "a.iso",
       ExpectedChecksum{ChecksumAlgorithm::sha256, kSha256A}},
      {"bare CR is one line", kSha256A + "  b.iso\r" + kSha1 + "  a.iso", "a.iso", std::nullopt},
      {"empty", "\n\n", "a.iso", std::nullopt},
      // An editor's byte-order mark is no part of the first line, in either form.
      {"BOM before a GNU line", "\xEF\xBB\xBF" + kSha256A + "  a.iso\n" + kSha1 + "  b.iso\n", "a.iso",
       ExpectedChecksum{ChecksumAlgorithm::sha256, kSha256A}},
      {"BOM before a BSD line", "\xEF\xBB\xBFSHA256 (a.iso) = " + kSha256A + "\n", "a.iso",
       ExpectedChecksum{ChecksumAlgorithm::sha256, kSha256A}},
      {"BOM before a lone digest", "\xEF\xBB\xBF" + kSha1 + "\n", "a.iso",
       ExpectedChecksum{ChecksumAlgorithm::sha1, kSha1}},
      {"BOM later in the text stays", kSha1 + "  x.iso\n\xEF\xBB\xBF" + kSha256A + "  a.iso\n", "a.iso", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_checksum_file(c.text, c.name), c.want) << c.label;
  }
}

class ChecksumSearch : public ::testing::Test {
 protected:
  // The content has to stay "abc": kAbc and the MD5 value expected further down are digests of
  // exactly these three bytes.
  void SetUp() override { write_file(file(), "abc"); }
  fs::path file() const { return dir_ / "a.iso"; }
  TempDir dir_;
};

TEST_F(ChecksumSearch, ASidecarForAnotherNameStillCountsButAListFileDoesNot) {
  write_file(dir_ / "sha256sums.txt", kSha256A + "  other.iso\n");
  EXPECT_EQ(find_checksum_file(file()), std::nullopt);
  // The list file is still there, so this result can only come from the sidecar. A sidecar belongs
  // to the file by its own name, whatever name stands inside; a list has to name the file.
  write_file(dir_ / "a.iso.sha256", kSha256A + "  other.iso\n");
  EXPECT_EQ(find_checksum_file(file()), (ExpectedChecksum{ChecksumAlgorithm::sha256, kSha256A}));
}

TEST_F(ChecksumSearch, CandidatesInOrderSkippingDirectories) {
  // A directory under a candidate's name must be passed over without ending the search; it stays
  // in place for the whole test.
  fs::create_directories(dir_ / "a.iso.sha256");
  write_file(dir_ / "a.iso.md5", std::string(32, 'f') + "  a.iso\n");
  // Forty digits in a ".sha256sum" file give sha1: the digest's length decides, not the extension.
  // This file also wins over the ".md5" one written before it, so creation order plays no part.
  write_file(dir_ / "a.iso.sha256sum", kSha1 + "  a.iso\n");
  EXPECT_EQ(find_checksum_file(file()), (ExpectedChecksum{ChecksumAlgorithm::sha1, kSha1}));

  // Removing the winner each time exposes the next candidate: ".sha256sum", then ".md5", then the
  // SHA256SUMS list.
  fs::remove(dir_ / "a.iso.sha256sum");
  EXPECT_EQ(find_checksum_file(file())->algorithm, ChecksumAlgorithm::md5);
  fs::remove(dir_ / "a.iso.md5");
  // The first line carries no digest and has to be skipped for the second to be reached.
  write_file(dir_ / "SHA256SUMS", "x  y\n" + std::string(64, 'C') + " *a.iso\n");
  EXPECT_EQ(find_checksum_file(file()),
            (ExpectedChecksum{ChecksumAlgorithm::sha256, std::string(64, 'c')}));
  EXPECT_EQ(find_checksum_file(dir_ / ".."), std::nullopt);
}

TEST_F(ChecksumSearch, VerificationFromEachSource) {
  auto none = verify_checksum(file(), std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->source, ChecksumSource::NoneFound);
  // With nothing to compare against, sha256 is only the reported default, and the actual digest
  // stays empty.
  EXPECT_EQ(none->algorithm, ChecksumAlgorithm::sha256);
  EXPECT_FALSE(none->matched);
  EXPECT_EQ(none->actual, "");
  EXPECT_EQ(none->expected, std::nullopt);

  std::string upper = kAbc;
  // std::toupper is defined only for EOF and values an unsigned char can hold, hence the inner
  // cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Blanks and letter case do not count in the comparison, yet the expected value is handed back
  // exactly as given, while the actual one is lower case.
  auto given = verify_checksum(file(), ExpectedChecksum{ChecksumAlgorithm::sha256, " " + upper + " "});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->source, ChecksumSource::Given);
  EXPECT_TRUE(given->matched);
  EXPECT_EQ(given->expected, " " + upper + " ");
  EXPECT_EQ(given->actual, kAbc);

  // "900" is the beginning of the file's real MD5, 900150..., so a comparison of prefixes would
  // wrongly match here.
  write_file(dir_ / "a.iso.md5", "MD5 (a.iso) = 900");
  auto found = verify_checksum(file(), std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->source, ChecksumSource::ChecksumFile);
  EXPECT_EQ(found->algorithm, ChecksumAlgorithm::md5);
  EXPECT_FALSE(found->matched);
  EXPECT_EQ(found->actual, "900150983cd24fb0d6963f7d28e17f72");

  // A file that cannot be read is an error, not a result with matched set to false.
  auto missing = verify_checksum(dir_ / "missing", ExpectedChecksum{ChecksumAlgorithm::sha1, kSha1});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), OutcomeKind::Io);
}

}  // namespace
}  // namespace korvel
