// Member-name and link-target rules: refusals with their messages, resolution
// through links already on disk, and the link targets that climb out of a
// segment that does not exist yet.
#include <gtest/gtest.h>

#include <filesystem>

#include "postproc/archive_paths.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs the archive path checks against a real directory tree, because their answers depend on
// which links and directories already exist. Each test gets its own "dest" with an "outside"
// directory beside it, plants links where a case needs them, and compares the resolved path or the
// refusal's message. Member names are tested first, then link targets judged from their text, and
// last links already standing on disk.
class ArchivePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "dest");
    fs::create_directories(dir_ / "outside");
    // Must follow the creation above, since canonical fails on a missing path. The checks return
    // resolved paths that the tests compare exactly, so a temporary directory reached through a
    // link would otherwise cause mismatches.
    dest_ = fs::canonical(dir_ / "dest");
  }
  TempDir dir_;
  fs::path dest_;
};

TEST_F(ArchivePaths, NameRefusalsQuoteTheNameAsItCame) {
  struct Case {
    const char* name;
    const char* message;
  };
  // Backslashes count as separators here, and one letter before a colon counts as a drive even
  // with no slash after it: "a:" and "C:x" are refused, while "ab:c" passes in the next test.
  const Case cases[] = {
      {"", "Empty archive member name"},
      {"/etc/passwd", "Absolute path in archive is forbidden: /etc/passwd"},
      {"\\\\server\\share", "Absolute path in archive is forbidden: \\\\server\\share"},
      {"//server/share", "Absolute path in archive is forbidden: //server/share"},
      {"a:", "Absolute path in archive is forbidden: a:"},
      {"C:x", "Absolute path in archive is forbidden: C:x"},
      {"a/../b", "Path traversal in archive member is forbidden: a/../b"},
      {"../a", "Path traversal in archive member is forbidden: ../a"},
      {"a/..", "Path traversal in archive member is forbidden: a/.."},
      {"a\\..\\b", "Path traversal in archive member is forbidden: a\\..\\b"},
  };
  for (const Case& c : cases) {
    auto r = check_member_name(c.name, dest_);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(ArchivePaths, GoodNamesResolveInsideTheDestination) {
  struct Case {
    const char* name;
    const char* rel;
  };
  // Empty and "." segments drop out, and ".." is refused only as a whole segment, so "..." and
  // "..a" are ordinary names.
  const Case cases[] = {{"a", "a"},       {"./a", "a"},     {"a//b", "a/b"}, {"a/./b", "a/b"},
                        {"a/", "a"},      {".", ""},        {"ab:c", "ab:c"}, {"...", "..."},
                        {"..a/b", "..a/b"}, {"a\\b", "a/b"}};
  for (const Case& c : cases) {
    auto r = check_member_name(c.name, dest_);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    // Appending an empty path would add a trailing separator and compare unequal to dest_, so the
    // "." row is compared with dest_ itself.
    EXPECT_EQ(*r, std::string(c.rel).empty() ? dest_ : dest_ / c.rel) << c.name;
  }
}

TEST_F(ArchivePaths, ExistingLinksAreFollowedAndMustStayInside) {
  fs::create_directory_symlink(dir_ / "outside", dest_ / "out");
  fs::create_directories(dest_ / "real");
  fs::create_directory_symlink(dest_ / "real", dest_ / "in");
  // The target lies inside dest_ but does not exist, so the refusal below is an Io error from
  // resolving it, not an escape.
  fs::create_symlink(dest_ / "missing", dest_ / "dangling");

  auto out = check_member_name("out/x", dest_);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "Archive member escapes destination directory: out/x");
  // The link is replaced by what it points to, and the last component, x, need not exist.
  EXPECT_EQ(*check_member_name("in/x", dest_), dest_ / "real" / "x");
  auto dangling = check_member_name("dangling/x", dest_);
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().kind(), OutcomeKind::Io);

  // The output path keeps the last component: a link standing there is
  // replaced itself, dangling or not.
  EXPECT_EQ(*member_output_path("dangling", dest_), dest_ / "dangling");
  EXPECT_EQ(*member_output_path("in", dest_), dest_ / "in");
  // Only the last component is exempt from resolution: the parent "out" is still followed, and it
  // leads outside.
  EXPECT_FALSE(member_output_path("out/x", dest_).ok());
}

TEST_F(ArchivePaths, ASiblingWhoseNameExtendsTheDestinationIsOutside) {
  EXPECT_TRUE(path_is_inside(dest_ / "a", dest_));
  EXPECT_TRUE(path_is_inside(dest_, dest_));
  // A plain string prefix test would accept this path, because "dest2/a" begins with "dest".
  EXPECT_FALSE(path_is_inside(fs::path(dest_.string() + "2") / "a", dest_));
  EXPECT_FALSE(path_is_inside(dest_.parent_path(), dest_));
}

TEST_F(ArchivePaths, LinkTargets) {
  struct Case {
    const char* member;
    const char* target;
    bool hard;
    const char* message;  // empty: accepted
  };
  // A symlink target starts from the directory holding the link, a hard link target from the
  // archive root. So "../x" for sub/link lands on x as a symlink, but climbs out of dest_ as a
  // hard link.
  const Case cases[] = {
      {"sub/link", "../x", false, ""},
      {"bin/tool", "../lib/tool", false, ""},
      {"a", "b/c", false, ""},
      {"sub/link", "../../x", false, "Symlink/hardlink escapes destination directory: sub/link -> ../../x"},
      {"sub/link", "../x", true, "Symlink/hardlink escapes destination directory: sub/link -> ../x"},
      {"l", "/etc/passwd", false, "Absolute link target in archive is forbidden: l -> /etc/passwd"},
      {"l", "C:x", false, "Absolute link target in archive is forbidden: l -> C:x"},
      {"l", "\\x", false, "Absolute link target in archive is forbidden: l -> \\x"},
      {"l", "", false, "Empty link target for l"},
      {"/abs", "x", false, "Absolute path in archive is forbidden: /abs"},
      // ".." out of a segment that does not exist yet: a later member could
      // make that segment a link, and then ".." would lead anywhere.
      {"l", "later/../x", false, "Symlink/hardlink escapes destination directory: l -> later/../x"},
      {"l", "later/deeper/../../x", true,
       "Symlink/hardlink escapes destination directory: l -> later/deeper/../../x"},
  };
  for (const Case& c : cases) {
    Status s = check_link_target(c.member, c.target, dest_, c.hard);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(s.ok()) << c.member << " -> " << c.target << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.ok()) << c.member << " -> " << c.target;
      EXPECT_EQ(s.error().kind(), OutcomeKind::VerificationFailed);
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
  // ".." out of a directory that exists is an ordinary climb.
  fs::create_directories(dest_ / "sub");
  // Has the same shape as the refused "later/../x"; the difference is that "sub" is now a real
  // directory on disk.
  EXPECT_TRUE(check_link_target("l", "sub/../x", dest_, false).ok());
}

TEST_F(ArchivePaths, ACreatedLinkIsCheckedAgainstTheDiskAsItNowIs) {
  // The two-step escape: "sub" became a link to the destination itself after
  // "evil -> sub/../x" was written, so "sub/.." now leads out.
  fs::create_directory_symlink(".", dest_ / "sub");
  // With "sub" resolving to dest_, "sub/.." is the parent of dest_ and x falls beside it. Nothing
  // exists there, yet the link is still refused as an escape.
  fs::create_symlink("sub/../x", dest_ / "evil");
  Status s = check_created_link(dest_ / "evil", "evil", "sub/../x", dest_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Symlink/hardlink escapes destination directory: evil -> sub/../x");

  fs::create_directories(dest_ / "lib");
  // lib/tool is never created, so a dangling link is accepted as long as it leads inside.
  fs::create_symlink("lib/tool", dest_ / "tool");
  EXPECT_TRUE(check_created_link(dest_ / "tool", "tool", "lib/tool", dest_).ok());
  // An absolute target on disk is accepted when it leads inside, although check_link_target
  // refuses absolute target text.
  fs::create_symlink(dest_ / "lib", dest_ / "abs_in");
  EXPECT_TRUE(check_created_link(dest_ / "abs_in", "h", "lib", dest_).ok());
  // The target text passed below is a harmless "x", so the refusal has to come from where the link
  // on disk really leads.
  fs::create_symlink(dir_ / "outside", dest_ / "abs_out");
  EXPECT_FALSE(check_created_link(dest_ / "abs_out", "h", "x", dest_).ok());
}

}  // namespace
}  // namespace korvel
