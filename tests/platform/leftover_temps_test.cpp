#include "platform/leftover_temps.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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

}  // namespace
}  // namespace korvel
