// The private temporary directory: made under TMPDIR with the prefix and six
// random letters or digits, removed with its contents by its owner.
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvel {
namespace {

TEST(ScopedTempDir, IsMadeUnderTmpdirAndRemovedWithItsContents) {
  test::TempDir base;
  test::ScopedEnv tmpdir("TMPDIR", base.path().string());
  std::filesystem::path made;
  {
    auto dir = ScopedTempDir::create(".tmp");
    ASSERT_TRUE(dir);
    made = (*dir)->path();
    EXPECT_EQ(made.parent_path(), base.path());
    const std::string name = made.filename().string();
    ASSERT_EQ(name.size(), 10u);
    EXPECT_TRUE(name.starts_with(".tmp"));
    for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    std::filesystem::create_directories(made / "a" / "b");
    test::write_file(made / "a" / "b" / "f", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_TRUE(std::filesystem::is_empty(base.path()));
}

TEST(ScopedTempDir, AMissingTemporaryDirectoryIsAnIoOutcome) {
  test::ScopedEnv tmpdir("TMPDIR", "/nonexistent-korvel-tmp");
  auto dir = ScopedTempDir::create("x");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), OutcomeKind::Io);
}

}  // namespace
}  // namespace korvel
