#include "platform/file_ops.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Both durabilities replace the same way; they differ only in the syncs.
class AtomicWrite : public ::testing::TestWithParam<Durability> {};

TEST_P(AtomicWrite, ReplacesTargetAndLeavesNoTemp) {
  TempDir dir;
  test::write_file(dir / "state.json", "old");
  Status st = write_file_atomically(dir / "state.json", "new bytes\n", dir / ".state.tmp", GetParam());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(test::read_file(dir / "state.json"), "new bytes\n");
  EXPECT_FALSE(fs::exists(dir / ".state.tmp"));
}

TEST_P(AtomicWrite, CreatesMissingTarget) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomically(dir / "a", "", dir / "a.tmp", GetParam()).ok());
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_EQ(test::read_file(dir / "a"), "");
}

TEST_P(AtomicWrite, FailedRenameRemovesTempAndKeepsTarget) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file rename.
  fs::create_directories(dir / "target" / "inner");
  Status st = write_file_atomically(dir / "target", "x", dir / "t.tmp", GetParam());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), OutcomeKind::Io);
  EXPECT_FALSE(fs::exists(dir / "t.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "target" / "inner"));
}

INSTANTIATE_TEST_SUITE_P(Durabilities, AtomicWrite,
                         ::testing::Values(Durability::Flushed, Durability::Unflushed));

TEST(FileOps, TempInMissingDirectoryFailsAsIo) {
  TempDir dir;
  Status st = write_file_atomically(dir / "a", "x", dir / "no" / "a.tmp");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), OutcomeKind::Io);
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(FileOps, ReadWholeFileKeepsBinaryBytes) {
  TempDir dir;
  std::string bytes("a\0b\xff\r\n", 6);
  test::write_file(dir / "bin", bytes);
  auto got = read_whole_file(dir / "bin");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, bytes);
  auto missing = read_whole_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), OutcomeKind::Io);
  EXPECT_EQ(missing.error().io_error(), std::errc::no_such_file_or_directory);
}

// State files: a regular file up to the limit is read; a FIFO with no writer,
// a device, a directory or a longer file is refused at once, naming the path.
TEST(FileOps, ReadRegularFileRefusesOtherKindsAndLongFiles) {
  TempDir dir;
  test::write_file(dir / "ten", "0123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directories(dir / "sub");
  const struct {
    fs::path path;
    std::size_t limit;
    std::string failure;  // empty: the read succeeds
  } cases[] = {
      {dir / "ten", 10, ""},
      {dir / "ten", 9, (dir / "ten").string() + " is larger than 9 bytes"},
      {dir / "fifo", 10, (dir / "fifo").string() + " is not a regular file"},
      {dir / "zero", 10, (dir / "zero").string() + " is not a regular file"},
      {dir / "sub", 10, (dir / "sub").string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = read_regular_file(c.path, c.limit);
    if (c.failure.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, "0123456789");
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().text(), "I/O error: " + c.failure);
    EXPECT_TRUE(is_refused_file(got.error())) << c.path;
  }
  auto missing = read_regular_file(dir / "missing", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().io_error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(is_refused_file(missing.error()));
}

TEST(FileOps, CopyFileBytesReplacesDestination) {
  TempDir dir;
  test::write_file(dir / "src", std::string("\xEF\xBB\xBF{}", 5));
  test::write_file(dir / "dst", "longer previous contents");
  ASSERT_TRUE(copy_file_bytes(dir / "src", dir / "dst").ok());
  EXPECT_EQ(test::read_file(dir / "dst"), std::string("\xEF\xBB\xBF{}", 5));
  EXPECT_FALSE(copy_file_bytes(dir / "missing", dir / "dst2").ok());
  EXPECT_FALSE(fs::exists(dir / "dst2"));
}

TEST(FileOps, FsyncPathWorksOnFilesAndDirectories) {
  TempDir dir;
  test::write_file(dir / "f", "x");
  EXPECT_TRUE(fsync_path(dir / "f").ok());
  EXPECT_TRUE(fsync_path(dir.path()).ok());
  EXPECT_FALSE(fsync_path(dir / "missing").ok());
}

}  // namespace
}  // namespace korvel
