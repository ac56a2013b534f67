#include "platform/leftover_temps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/counting_directory_names.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Above the largest process id Linux hands out (4194304): a process that is gone.
const std::string kGone = "4194305";
const std::string kLive = std::to_string(::getpid());

// A list of downloads into a directory of 20,000 entries reads it once: each
// state file's leftovers of gone processes go, a live process's stay, and
// nothing else is touched.
TEST(LeftoverTemps, ADirectoryOfManyEntriesIsReadOncePerRun) {
  TempDir dir;
  constexpr int kEntries = 20000, kTargets = 200;
  for (int i = 0; i < kEntries; ++i) test::write_file(dir / ("user" + std::to_string(i)), "");
  std::vector<std::string> kept = test::dir_names(dir.path());
  for (int i = 0; i < kTargets; ++i) {
    const std::string state = "f" + std::to_string(i) + ".krv.json";
    test::write_file(dir / (state + ".tmp-" + kGone + "-0123456789ab"), "{");
    if (i % 10 == 0) {
      test::write_file(dir / (state + ".tmp-" + kLive + "-0123456789ab"), "{");
      kept.push_back(state + ".tmp-" + kLive + "-0123456789ab");
    }
  }
  test::CountingDirectoryNames names;
  LeftoverTemps temps(names);
  for (int i = 0; i < kTargets; ++i) temps.remove_beside(dir / ("f" + std::to_string(i) + ".krv.json"));

  EXPECT_EQ(names.reads[dir.path()], 1);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(test::dir_names(dir.path()), kept);
}

// Which names beside a target are its leftovers. A link goes itself: what it
// points to stays.
TEST(LeftoverTemps, OnlyTheTargetsTemporariesOfGoneProcessesGo) {
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"f.tmp-" + kGone + "-abc", true},
      {"f.tmp-" + kLive + "-abc", false},
      {"f.tmp-x-abc", false},
      {"f.tmp-" + kGone, false},
      {"f.tmp--" + kGone + "-abc", false},
      {"g.tmp-" + kGone + "-abc", false},
      {"xf.tmp-" + kGone + "-abc", false},
      {"f.tmp-1-x.tmp-" + kGone + "-abc", false},  // beside "f.tmp-1-x"
      {"f", false},
  };
  TempDir dir;
  test::write_file(dir / "user", "the user's own");
  for (const Case& c : cases) test::write_file(dir / c.name, "x");
  fs::create_symlink(dir / "user", dir / ("f.tmp-" + kGone + "-link"));
  test::CountingDirectoryNames names;
  LeftoverTemps temps(names);
  temps.remove_beside(dir / "f");

  for (const Case& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
  EXPECT_FALSE(fs::is_symlink(dir / ("f.tmp-" + kGone + "-link")));
  EXPECT_EQ(test::read_file(dir / "user"), "the user's own");
}

// Files in other directories, or asked about by another spelling of the same
// directory, are found from one read of each directory.
TEST(LeftoverTemps, EachDirectoryIsReadOnceWhateverItsSpelling) {
  TempDir dir;
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  for (const char* sub : {"a", "b"}) {
    for (const char* target : {"x", "y"}) {
      test::write_file(dir.path() / sub / (std::string(target) + ".tmp-" + kGone + "-abc"), "");
    }
  }
  test::CountingDirectoryNames names;
  LeftoverTemps temps(names);
  temps.remove_beside(dir.path() / "a" / "x");
  temps.remove_beside(dir.path() / "b" / "x");
  temps.remove_beside(dir.path() / "a" / "." / "y");
  temps.remove_beside(dir.path() / "b" / ".." / "b" / "y");

  EXPECT_EQ(names.reads.size(), 2u);
  EXPECT_TRUE(fs::is_empty(dir / "a"));
  EXPECT_TRUE(fs::is_empty(dir / "b"));
}

// The replacements a killed run left linked beside a target go only where
// what the file holds is what the caller would have written there: a regular
// file of the user with one name whose content the caller recognises. The
// number a name states proves nothing: a file named with its own inode but
// holding something else (an archive's member) stays, and one the caller
// recognises goes whatever number its name states. Temporaries of gone
// processes are another question (remove_beside), and the two leave each
// other's names alone.
TEST(LeftoverTemps, AnUnplacedReplacementGoesOnlyWhereItsContentIsTheCallers) {
  TempDir dir;
  const auto inode_of = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
    return static_cast<ino_t>(st.st_ino);
  };
  // Renamed to carry their own inode, as a killed replacement's name does.
  const auto named_by_inode = [&](const std::string& made, const std::string& random) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(inode_of(made)));
    const std::string name = "f.krv-" + std::string(hex) + "-" + random;
    fs::rename(dir / made, dir / name);
    return name;
  };
  const std::string own = "the caller's own";
  test::write_file(dir / "a", own);
  const std::string left = named_by_inode("a", "q1w2e3");
  test::write_file(dir / "m", "an archive's member");
  const std::string member = named_by_inode("m", "a1b2c3");
  test::write_file(dir / "b", own);
  fs::create_hard_link(dir / "b", dir / "b-other-name");
  const std::string second_name = named_by_inode("b", "z1w2e3");
  fs::create_symlink("b-other-name", dir / "c");
  const std::string link = named_by_inode("c", "y1w2e3");
  test::write_file(dir / "d", own);
  const std::string short_random = named_by_inode("d", "q1w2e");
  const std::string claims_other = "f.krv-1-q1w2e3";
  const std::string temporary = "f.tmp-" + kGone + "-abc";
  test::write_file(dir / claims_other, own);
  test::write_file(dir / temporary, "x");

  test::CountingDirectoryNames names;
  LeftoverTemps temps(names);
  temps.remove_beside(dir / "f");
  EXPECT_TRUE(fs::exists(dir / left)) << "no temporary of a gone process";
  EXPECT_FALSE(fs::exists(dir / temporary));
  test::write_file(dir / temporary, own);
  std::vector<std::string> judged;
  temps.remove_unplaced_beside(dir / "f", [&](std::string_view content) {
    judged.emplace_back(content);
    return content == own;
  });

  EXPECT_FALSE(fs::exists(dir / left));
  EXPECT_FALSE(fs::exists(dir / claims_other));
  for (const std::string& kept : {member, second_name, link, short_random, temporary}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
  }
  EXPECT_EQ(test::read_file(dir / member), "an archive's member");
  EXPECT_EQ(test::read_file(dir / "b-other-name"), own);
  std::sort(judged.begin(), judged.end());
  EXPECT_EQ(judged, (std::vector<std::string>{"an archive's member", own, own}));  // never a link's or a shared file's
  EXPECT_EQ(names.reads[dir.path()], 1);
}

// The suffix's grammar: lower-case hexadecimal digits, then six letters or digits.
TEST(LeftoverTemps, UnplacedSuffixesAreReadByTheirGrammar) {
  EXPECT_EQ(unplaced_inode(unplaced_suffix(0x1a2b)), ino_t{0x1a2b});
  EXPECT_EQ(unplaced_inode(".krv-ffffffffffffffff-abc123"), static_cast<ino_t>(~0ull));
  for (const char* bad : {".krv--abc123", ".krv-1A-abc123", ".krv-1-abc12", ".krv-1-abc1234", ".krv-1-abc.12",
                          ".krv-10000000000000000-abc123", ".tmp-1-abc123", ".krv-1"}) {
    EXPECT_EQ(unplaced_inode(bad), std::nullopt) << bad;
  }
  EXPECT_LE(unplaced_suffix(static_cast<ino_t>(~0ull)).size(), 28u);
}

}  // namespace
}  // namespace korvel
