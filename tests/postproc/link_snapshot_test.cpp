// Which links under a destination a run is held to: each row changes the
// destination between the snapshot and the check, as an extraction would,
// and names the paths the run writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive_fixture.h"
#include "postproc/link_snapshot.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::tree_of;
using test::write_file;

// Takes each row through the same steps: an empty destination, the user's earlier state, a
// LinkSnapshot given the paths to be written, the changes of the run, and then remove_new_escapes.
// The snapshot has to stand between the two changes, since it is what tells old links from new
// ones. A refused row must fail with the link's name and stored target, and in every row the tree
// left behind is compared as a whole.
TEST(LinkSnapshot, OnlyLinksThatLeadOutBecauseOfTheRunAreRemoved) {
  TempDir dir;
  // The base is resolved first, so that a symbolic link in the temporary directory's own path
  // cannot make inside and outside look different.
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  const fs::path other = fs::canonical(dir.path()) / "other";
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> before;  // what the user had
    // The flag says that the run may put a link at this path, not that one stands there already.
    std::vector<std::pair<std::string, bool>> members;  // the paths the run writes; a link there?
    std::function<void(const fs::path&)> run;     // what changed during the run
    std::optional<std::string> message;           // nullopt: nothing refused
    // The whole destination after the check: directories end in "/", and links are written as
    // "name -> target".
    std::set<std::string> left;
    // True in the rows where a path to be written already holds a link, or holds a file that a
    // link may replace. At a path where nothing stood before, it is false even if the run writes a
    // link there.
    bool reads_other_links;
  };
  const auto nothing = [](const fs::path&) {};
  const auto user_link = [&](const fs::path& d) { fs::create_directory_symlink(outside, d / "big"); };
  // While "sub" leads to "real", "sub/.." is the destination and "evil" means x inside it. Once
  // "sub" leads to ".", "sub/.." is the destination's parent, so "evil" leads out although nobody
  // rewrote it.
  const auto two_step = [](const fs::path& d) {
    fs::create_directories(d / "real");
    fs::create_directory_symlink("real", d / "sub");
    fs::create_symlink("sub/../x", d / "evil");
  };
  // Another program at work in the destination meanwhile: a link to /etc,
  // and a virtual environment's interpreter link leading out.
  const auto other_program = [](const fs::path& d) {
    fs::create_symlink("/etc", d / "userlink");
    fs::create_directories(d / "venv/bin");
    // From venv/bin three steps up reach the destination's parent, so this relative link leads out
    // as surely as the absolute one.
    fs::create_symlink("../../../usr/bin/python3", d / "venv/bin/python");
  };
  const std::set<std::string> others_left = {"userlink -> /etc", "venv/", "venv/bin/",
                                             "venv/bin/python -> ../../../usr/bin/python3"};
  // Both sets are taken by value, so merging leaves others_left unchanged for the other rows.
  auto with = [](std::set<std::string> a, std::set<std::string> b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // An old link out stays only while it is unchanged: "big" given another target outside counts as
  // the run's work and is removed, even though its predecessor led out too.
  const Case cases[] = {
      {"the user's link out stays", user_link, {{"f", false}}, nothing, std::nullopt,
       {"big -> " + outside.string()}, false},
      {"the user's link out at a path not reached stays", user_link, {{"big", false}}, nothing, std::nullopt,
       {"big -> " + outside.string()}, true},
      {"the user's link given another target out", user_link, {{"big", true}},
       [&](const fs::path& d) {
         fs::remove(d / "big");
         fs::create_directory_symlink(other, d / "big");
       },
       "Symlink/hardlink escapes destination directory: big -> " + other.string(), {}, true},
      {"a new link out", nothing, {{"new", true}},
       [](const fs::path& d) { fs::create_symlink("../outside", d / "new"); },
       "Symlink/hardlink escapes destination directory: new -> ../outside", {}, false},
      {"a link turned outwards through a link the run replaced", two_step, {{"sub", true}},
       [](const fs::path& d) {
         fs::remove(d / "sub");
         fs::create_directory_symlink(".", d / "sub");
       },
       "Symlink/hardlink escapes destination directory: evil -> sub/../x", {"real/", "sub -> ."}, true},
      {"links inside, dangling or deep, stay", nothing, {{"a/f", false}, {"a/b/up", true}, {"dangling", true}},
       [](const fs::path& d) {
         fs::create_directories(d / "a/b");
         write_file(d / "a/f", "x");
         // Read from a/b, "../f" is a/f, which is still inside.
         fs::create_symlink("../f", d / "a/b/up");
         // The target does not exist, but its place would be inside, so the link is no escape.
         fs::create_symlink("missing", d / "dangling");
       },
       std::nullopt, {"a/", "a/b/", "a/f", "a/b/up -> ../f", "dangling -> missing"}, false},
      {"another program's links out stay", nothing, {{"f", false}},
       [&](const fs::path& d) {
         write_file(d / "f", "x");
         other_program(d);
       },
       std::nullopt, with(others_left, {"f"}), false},
      {"another program's links out stay when the run replaces a file by a file",
       [](const fs::path& d) { write_file(d / "f", "old"); }, {{"f", false}},
       [&](const fs::path& d) {
         write_file(d / "f", "new");
         other_program(d);
       },
       std::nullopt, with(others_left, {"f"}), false},
      {"another program's links out stay when the run may put a link over a file",
       [](const fs::path& d) { write_file(d / "f", "old"); }, {{"f", true}},
       [&](const fs::path& d) {
         fs::remove(d / "f");
         fs::create_symlink("g", d / "f");
         other_program(d);
       },
       std::nullopt, with(others_left, {"f -> g"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dest = fs::canonical(dir.path()) / "dest";
    // Each row needs an empty destination. remove_all deletes links without following them, so
    // "outside", "other" and /etc are untouched by the cleanup.
    fs::remove_all(dest);
    fs::create_directories(dest);
    fs::create_directories(outside);
    fs::create_directories(other);
    c.before(dest);
    std::vector<RunPath> members;
    // The snapshot gets full paths under the resolved destination, not the bare member names of
    // the table.
    for (const auto& [name, link] : c.members) members.push_back({dest / name, link});
    const LinkSnapshot snapshot = LinkSnapshot::take(dest, members);
    // Asked before the run's changes, so the answer rests on the earlier state and the announced
    // paths alone.
    EXPECT_EQ(snapshot.reads_other_links(), c.reads_other_links);
    c.run(dest);
    Status checked = snapshot.remove_new_escapes();
    if (!c.message) {
      EXPECT_TRUE(checked.ok()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().kind(), OutcomeKind::VerificationFailed);
      EXPECT_EQ(checked.error().message(), *c.message);
    }
    // Compared after refusals as well: only the offending link may be gone, as with "sub -> .",
    // which stays while "evil" is removed.
    EXPECT_EQ(tree_of(dest), c.left);
  }
}

}  // namespace
}  // namespace korvel
