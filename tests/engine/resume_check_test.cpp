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

// The probe of a later run against the saved state: the same rule as a
// running transfer applies to its answers (another_version), plus the size,
// ranges and URL. A held strong tag answered in its weak form, or no longer
// sent beside the same date, is the same version; a held tag gone with no
// date on both sides to compare is not.
TEST(ResumeCheck, SameRemoteFile) {
  using O = std::optional<std::string>;
  const O day1 = "Mon, 01 Jan 2024 00:00:00 GMT";
  const O day2 = "Tue, 02 Jan 2024 00:00:00 GMT";
  const Validators tagged{"\"a\"", "cdn", day1};
  const Validators dated{{}, {}, day1};
  struct Case {
    const char* name;
    Validators held;
    RemoteFile now;
    bool same;
  };
  const RemoteFile probe{"http://h/f", "http://cdn2/f", 1000, true, {"\"a\"", {}, day1}};
  auto with = [&](auto change) {
    RemoteFile r = probe;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"the same texts", tagged, probe, true},
      {"another tag", tagged, with([](RemoteFile& r) { r.texts.etag = "\"b\""; }), false},
      {"the weak form of the held tag", tagged, with([](RemoteFile& r) { r.texts.etag = "W/\"a\""; }), true},
      {"the weak form of the held tag, no date",
       tagged, with([&](RemoteFile& r) { r.texts = {"W/\"a\"", {}, {}}; }), true},
      {"the weak form of the held tag, another date",
       tagged, with([&](RemoteFile& r) { r.texts = {"W/\"a\"", {}, day2}; }), false},
      {"the tag gone beside the same date", tagged, with([](RemoteFile& r) { r.texts.etag.reset(); }), true},
      {"the tag gone beside another date",
       tagged, with([&](RemoteFile& r) { r.texts = {{}, {}, day2}; }), false},
      {"the tag and the date gone", tagged, with([](RemoteFile& r) { r.texts = {}; }), false},
      {"the tag gone, no date held", Validators{"\"a\"", "cdn", {}},
       with([&](RemoteFile& r) { r.texts = {{}, {}, day1}; }), false},
      {"the tag gone, no date on either side", Validators{"\"a\"", "cdn", {}},
       with([](RemoteFile& r) { r.texts = {}; }), false},
      {"another size", tagged, with([](RemoteFile& r) { r.size = 1001; }), false},
      {"no ranges now", tagged, with([](RemoteFile& r) { r.ranged = false; }), false},
      {"another URL and final URL", tagged, with([](RemoteFile& r) { r.url = "http://other/f"; }), false},
      {"another URL, the saved final URL",
       tagged, with([](RemoteFile& r) { r.url = "http://other/f", r.final_url = "http://cdn/f"; }), true},
      {"no tag held: another tag, the same date",
       dated, with([](RemoteFile& r) { r.texts.etag = "\"z\""; }), true},
      {"no tag held: another date", dated, with([&](RemoteFile& r) { r.texts = {"\"z\"", {}, day2}; }), false},
      {"nothing held", Validators{}, with([&](RemoteFile& r) { r.texts = {"\"z\"", {}, day2}; }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeState saved;
    saved.url = "http://h/f";
    saved.final_url = "http://cdn/f";
    saved.size = 1000;
    saved.validators = c.held;
    EXPECT_EQ(remote_file_mismatch(saved, c.now) == std::nullopt, c.same);
  }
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
