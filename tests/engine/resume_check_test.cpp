#include "engine/resume_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/part_file.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

TEST(ResumeCheck, Tiling) {
  using V = std::vector<SavedSegment>;
  EXPECT_TRUE(segments_tile(V{{0, 10, 100}, {100, 150, 200}}, 200));
  EXPECT_TRUE(segments_tile(V{}, 0));
  EXPECT_FALSE(segments_tile(V{}, 10));
  EXPECT_FALSE(segments_tile(V{{0, 10, 100}, {150, 150, 200}}, 200));  // gap
  EXPECT_FALSE(segments_tile(V{{0, 10, 100}, {100, 150, 200}}, 300));  // short of the total
  EXPECT_FALSE(segments_tile(V{{0, 10, 100}, {90, 150, 200}}, 200));   // overlap
  EXPECT_FALSE(segments_tile(V{{0, 0, 0}, {0, 0, 10}}, 10));           // empty segment
  EXPECT_FALSE(segments_tile(V{{0, 101, 100}, {100, 100, 200}}, 200)); // cursor outside
}

TEST(ResumeCheck, SameRemoteFile) {
  ResumeState saved;
  saved.url = "http://h/f";
  saved.final_url = "http://cdn/f";
  saved.size = 1000;
  saved.validators.etag = "\"a\"";
  saved.validators.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
  RemoteFile now{"http://h/f", "http://cdn2/f", 1000, true, saved.validators, {}};
  EXPECT_EQ(remote_file_mismatch(saved, now), std::nullopt);

  RemoteFile changed = now;
  changed.validators.etag = "\"b\"";
  EXPECT_TRUE(remote_file_mismatch(saved, changed));
  changed = now;
  changed.validators.etag.reset();
  EXPECT_TRUE(remote_file_mismatch(saved, changed));
  changed = now;
  changed.size = 1001;
  EXPECT_TRUE(remote_file_mismatch(saved, changed));
  changed = now;
  changed.ranged = false;
  EXPECT_TRUE(remote_file_mismatch(saved, changed));
  changed = now;
  changed.url = "http://other/f";
  EXPECT_TRUE(remote_file_mismatch(saved, changed));
  changed.final_url = "http://cdn/f";  // the saved final URL is enough
  EXPECT_EQ(remote_file_mismatch(saved, changed), std::nullopt);

  // Without an ETag the Last-Modified date decides; without either, nothing does.
  saved.validators.etag.reset();
  changed = now;
  changed.validators.etag = "\"z\"";
  EXPECT_EQ(remote_file_mismatch(saved, changed), std::nullopt);
  changed.validators.last_modified = "Tue, 02 Jan 2024 00:00:00 GMT";
  EXPECT_TRUE(remote_file_mismatch(saved, changed));
  saved.validators = {};
  EXPECT_EQ(remote_file_mismatch(saved, changed), std::nullopt);
}

TEST(ResumeCheck, SavedProgressEnd) {
  EXPECT_EQ(saved_progress_end({{0, 0, 100}, {100, 150, 200}, {200, 200, 300}}), 150u);
  EXPECT_EQ(saved_progress_end({{0, 0, 100}}), 0u);
}

TEST(PartFile, LockIsExclusiveWritesLandAtTheirOffsets) {
  test::TempDir dir;
  const auto path = dir.path() / "f.krv.part";
  auto first = PartFile::open_locked(path);
  ASSERT_TRUE(first) << first.error().text();
  auto second = PartFile::open_locked(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), OutcomeKind::Failure);
  EXPECT_NE(second.error().message().find("in use by another transfer"), std::string::npos);

  ASSERT_TRUE(first->set_length(10));
  ASSERT_TRUE(first->write_at("xyz", 3, 5));
  ASSERT_TRUE(first->write_at("ab", 2, 0));
  EXPECT_EQ(*first->length(), 10u);
  auto dup = first->duplicate();
  ASSERT_TRUE(dup);
  EXPECT_TRUE((*dup)->sync());
  EXPECT_EQ(test::read_file(path), std::string("ab\0\0\0xyz\0\0", 10));
  ASSERT_TRUE(first->set_length(4));
  EXPECT_EQ(std::filesystem::file_size(path), 4u);

  // Other descriptors of the file, opened and closed while the lock is held (the
  // refused open above, a reader, the duplicate), leave the lock in place.
  { std::ifstream reader(path, std::ios::binary); }
  dup->reset();
  EXPECT_FALSE(PartFile::open_locked(path));

  // The lock goes with the last descriptor of the open file.
  *first = PartFile();
  EXPECT_TRUE(PartFile::open_locked(path));
}

TEST(PartFile, OsErrorText) {
  const Outcome e = os_error(28);
  EXPECT_EQ(e.kind(), OutcomeKind::Io);
  EXPECT_EQ(e.message(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace korvel
