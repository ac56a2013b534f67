// Which links under a destination a run is held to: each row changes the
// destination between the snapshot and the check, as an extraction would.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "archive_fixture.h"
#include "postproc/link_snapshot.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::tree_of;
using test::write_file;

TEST(LinkSnapshot, OnlyLinksThatLeadOutBecauseOfTheRunAreRemoved) {
  TempDir dir;
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  const fs::path other = fs::canonical(dir.path()) / "other";
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> before;  // what the user had
    std::function<void(const fs::path&)> run;     // what the run changed
    std::optional<std::string> message;           // nullopt: nothing refused
    std::set<std::string> left;
  };
  const auto user_link = [&](const fs::path& d) { fs::create_directory_symlink(outside, d / "big"); };
  const Case cases[] = {
      {"the user's link out stays", user_link, [](const fs::path&) {}, std::nullopt,
       {"big -> " + outside.string()}},
      {"the user's link given another target out", user_link,
       [&](const fs::path& d) {
         fs::remove(d / "big");
         fs::create_directory_symlink(other, d / "big");
       },
       "Symlink/hardlink escapes destination directory: big -> " + other.string(),
       {}},
      {"a new link out", [](const fs::path&) {},
       [](const fs::path& d) { fs::create_symlink("../outside", d / "new"); },
       "Symlink/hardlink escapes destination directory: new -> ../outside", {}},
      {"a link turned outwards by another", [](const fs::path& d) {
         fs::create_directories(d / "real");
         fs::create_directory_symlink("real", d / "sub");
         fs::create_symlink("sub/../x", d / "evil");
       },
       [](const fs::path& d) {
         fs::remove(d / "sub");
         fs::create_directory_symlink(".", d / "sub");
       },
       "Symlink/hardlink escapes destination directory: evil -> sub/../x", {"real/", "sub -> ."}},
      {"links inside, dangling or deep, stay", [](const fs::path&) {},
       [](const fs::path& d) {
         fs::create_directories(d / "a/b");
         write_file(d / "a/f", "x");
         fs::create_symlink("../f", d / "a/b/up");
         fs::create_symlink("missing", d / "dangling");
       },
       std::nullopt, {"a/", "a/b/", "a/f", "a/b/up -> ../f", "dangling -> missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dest = fs::canonical(dir.path()) / "dest";
    fs::remove_all(dest);
    fs::create_directories(dest);
    fs::create_directories(outside);
    fs::create_directories(other);
    c.before(dest);
    const LinkSnapshot snapshot = LinkSnapshot::take(dest);
    c.run(dest);
    Status checked = snapshot.remove_new_escapes();
    if (!c.message) {
      EXPECT_TRUE(checked.ok()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().kind(), OutcomeKind::VerificationFailed);
      EXPECT_EQ(checked.error().message(), *c.message);
    }
    EXPECT_EQ(tree_of(dest), c.left);
  }
}

}  // namespace
}  // namespace korvel
