// The post-processing driver: which steps run for which options, where the
// archive is extracted by default, and a checksum mismatch that stops the run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "archive_fixture.h"
#include "postproc/postprocess.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;
using test::tree_of;
using test::write_file;

// Runs the test body with `dir` as the working directory.
class InDirectory {
 public:
  // The old directory is read in the initializer, which runs before the body changes it.
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Leaves the destination and the other steps at their defaults, so a test sees extraction alone
// unless it sets more.
PostprocessOptions extract_only(const fs::path& path) {
  PostprocessOptions o;
  o.path = path;
  o.extract_enabled = true;
  return o;
}

class Postprocess : public ::testing::Test {
 protected:
  // PATH names a directory that stays empty, so no external tool such as adb can be found by name,
  // whatever the machine has installed.
  Postprocess() : path_("PATH", (dir_.path() / "empty-bin").string()) {
    fs::create_directories(dir_ / "sub");
    fs::create_directories(dir_ / "empty-bin");
    test::make_archive(dir_ / "sub" / "a.zip", "zip", json::array({{{"name", "f"}, {"data", "abc"}}}));
  }
  // Has to be declared before path_: members are initialized in declaration order, and path_ is
  // built from this directory's path.
  TempDir dir_;
  ScopedEnv path_;
};

TEST_F(Postprocess, EveryStepOffTouchesNothing) {
  PostprocessOptions none;
  // The path does not exist on purpose: any step that opened the file would turn this success into
  // an error.
  none.path = dir_ / "missing";
  auto r = postprocess_file(none);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->extracted_files.empty());
  EXPECT_FALSE(r->checksum_result);
  EXPECT_FALSE(r->archive_extracted);
  EXPECT_FALSE(r->pushed);
}

TEST_F(Postprocess, ExtractionDefaultsToTheArchivesDirectory) {
  auto r = postprocess_file(extract_only(dir_ / "sub" / "a.zip"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->archive_extracted);
  // Extracted files are reported under the resolved directory, hence the canonical path in the
  // expected value.
  EXPECT_EQ(r->extracted_files, std::vector<fs::path>{fs::canonical(dir_ / "sub") / "f"});

  fs::copy_file(dir_ / "sub" / "a.zip", dir_ / "b.zip");
  // Destroyed at the end of the test body, before the fixture removes its directory, so the
  // process is never left in a deleted one.
  InDirectory cwd(dir_.path());
  // A bare name has an empty parent path, which has to mean the current directory. The first
  // extraction wrote sub/f, so an "f" at the top can only come from this one.
  auto bare = postprocess_file(extract_only("b.zip"));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(fs::exists(dir_ / "f"));
}

TEST_F(Postprocess, ANonArchiveIsNoError) {
  write_file(dir_ / "notes.txt", "x");
  PostprocessOptions options = extract_only(dir_ / "notes.txt");
  options.destination = dir_ / "out";
  auto r = postprocess_file(options);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->archive_extracted);
}

// The checksum comes before extraction and push, and a mismatch ends the run with an error instead
// of a result marked as unmatched.
TEST_F(Postprocess, AChecksumMismatchStopsBeforeExtraction) {
  const fs::path a = dir_ / "sub" / "a.zip";
  PostprocessOptions options = extract_only(a);
  options.destination = dir_ / "out";
  options.expected_checksum = ExpectedChecksum{ChecksumAlgorithm::sha256, std::string(64, '0')};
  options.push_enabled = true;
  auto r = postprocess_file(options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed);
  EXPECT_TRUE(r.error().message().starts_with("sha256 checksum mismatch for ")) << r.error().message();
  // The destination was not even created, which shows that extraction never began.
  EXPECT_FALSE(fs::exists(dir_ / "out"));

  const std::string actual = compute_digests(a, std::array{ChecksumAlgorithm::sha256})->at("sha256");
  // Only the digest changes between the two runs, so the different outcome is due to the checksum
  // alone.
  options.expected_checksum->hex = actual;
  auto good = postprocess_file(options);
  ASSERT_TRUE(good.ok()) << good.error().text();
  ASSERT_TRUE(good->checksum_result);
  EXPECT_TRUE(good->checksum_result->matched);
  EXPECT_TRUE(good->archive_extracted);
  // A push that was asked for but finds no tool leaves the flag false and does not fail the run.
  EXPECT_FALSE(good->pushed);  // no adb on PATH
}

TEST_F(Postprocess, AnUnsafeArchiveEndsTheRunWithItsRefusal) {
  // The member's name climbs out of the destination, and the extractor's refusal has to reach the
  // caller with its text unchanged.
  test::make_archive(dir_ / "bad.tar", "tar", json::array({{{"name", "../x"}, {"data", "x"}}}));
  auto r = postprocess_file(extract_only(dir_ / "bad.tar"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "verification failed: Path traversal in archive member is forbidden: ../x");
}

}  // namespace
}  // namespace korvel
