#include "core/paths.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Runs a test inside its own working directory with every variable the home
// rules read under its control.
class PathsTest : public ::testing::Test {
 protected:
  PathsTest() : old_cwd_(fs::current_path()) {
    fs::create_directories(dir_ / "cwd");
    fs::current_path(dir_ / "cwd");
    cwd_ = fs::current_path();
    for (const char* name : {"KORVEL_HOME", "LOCALAPPDATA", "APPDATA", "USERPROFILE", "HOME"})
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  ~PathsTest() override { fs::current_path(old_cwd_); }

  void set(const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  TempDir dir_;
  fs::path old_cwd_;
  fs::path cwd_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(PathsTest, KorvelHomeIsTrimmedAndCanonical) {
  fs::create_directories(dir_ / "data" / "home");
  set("KORVEL_HOME", "  " + (dir_ / "data" / "x" / ".." / "home").string() + " \t");
  EXPECT_EQ(home_dir(), fs::canonical(dir_ / "data" / "home"));
  set("KORVEL_HOME", (dir_ / "missing" / "." / "home").string());
  EXPECT_EQ(home_dir(), dir_.path() / "missing" / "home");
}

TEST_F(PathsTest, TildeExpandsToTheProfile) {
  fs::create_directories(dir_ / "ann" / "dl");
  set("USERPROFILE", (dir_ / "ann").string());
  set("HOME", (dir_ / "other").string());
  set("KORVEL_HOME", " ~ ");
  EXPECT_EQ(home_dir(), fs::canonical(dir_ / "ann"));
  set("KORVEL_HOME", "~/dl");
  EXPECT_EQ(home_dir(), fs::canonical(dir_ / "ann" / "dl"));
  set("KORVEL_HOME", "~\\dl");
  EXPECT_EQ(home_dir(), fs::canonical(dir_ / "ann" / "dl"));
}

TEST_F(PathsTest, TildeFallsBackToHomeThenCurrentDirectory) {
  fs::create_directories(dir_ / "bob");
  set("HOME", (dir_ / "bob").string());
  set("KORVEL_HOME", "~");
  EXPECT_EQ(home_dir(), fs::canonical(dir_ / "bob"));
  set("HOME", std::nullopt);
  EXPECT_EQ(home_dir(), cwd_);
}

TEST_F(PathsTest, TildeWithUserNameIsLiteral) {
  set("USERPROFILE", (dir_ / "ann").string());
  set("KORVEL_HOME", "~ann/x");
  EXPECT_EQ(home_dir(), cwd_ / "~ann" / "x");
}

TEST_F(PathsTest, ApplicationDataRoots) {
  set("KORVEL_HOME", "   ");
  set("APPDATA", (dir_ / "Roaming").string());
  set("LOCALAPPDATA", " " + (dir_ / "Local").string() + " ");
  EXPECT_EQ(home_dir(), dir_.path() / "Local" / "korvel");
  set("LOCALAPPDATA", " ");
  EXPECT_EQ(home_dir(), dir_.path() / "Roaming" / "korvel");
}

TEST_F(PathsTest, ProfileConfigDirectoryIsTheLastRule) {
  set("HOME", (dir_ / "carol").string());
  EXPECT_EQ(home_dir(), dir_.path() / "carol" / ".config" / "korvel");
  set("USERPROFILE", (dir_ / "ann").string());
  EXPECT_EQ(home_dir(), dir_.path() / "ann" / ".config" / "korvel");
  set("USERPROFILE", std::nullopt);
  set("HOME", std::nullopt);
  EXPECT_EQ(home_dir(), cwd_ / ".config" / "korvel");
}

TEST_F(PathsTest, RelativeHomeIsFoldedOntoTheWorkingDirectory) {
  set("KORVEL_HOME", "a/./b/../c");
  EXPECT_EQ(home_dir(), cwd_ / "a" / "c");
  EXPECT_EQ(history_db_path(), cwd_ / "a" / "c" / "history.db");
  EXPECT_EQ(logs_dir(), cwd_ / "a" / "c" / "logs");
  fs::create_directories(cwd_ / "a" / "c");
  EXPECT_EQ(history_db_path(), fs::canonical(cwd_ / "a" / "c") / "history.db");
}

TEST_F(PathsTest, NormalizePathStaysAtTheRoot) {
  EXPECT_EQ(normalize_path("/../../"), fs::path("/"));
  EXPECT_EQ(normalize_path("/nonexistent-korvel-x/../../y/./z/"), fs::path("/y/z"));
}

TEST_F(PathsTest, DefaultBinDir) {
  set("LOCALAPPDATA", "/users/ann/AppData/Local");
  set("USERPROFILE", "/users/ann");
  EXPECT_EQ(default_bin_dir(), "/users/ann/AppData/Local/Programs/krv/bin");
  set("LOCALAPPDATA", "  ");
  EXPECT_EQ(default_bin_dir(), "/users/ann/.local/bin");
  set("USERPROFILE", std::nullopt);
  set("HOME", "/home/dan");
  EXPECT_EQ(default_bin_dir(), "/home/dan/.local/bin");
  set("HOME", std::nullopt);
  EXPECT_EQ(default_bin_dir(), "./.local/bin");
}

TEST_F(PathsTest, ExpandUserPathOfTheToolDirectory) {
  set("USERPROFILE", "/users/ann");
  set("HOME", "/home/dan");
  EXPECT_EQ(expand_user_path(" ~\\bin "), fs::path("/users/ann/bin"));
  EXPECT_EQ(expand_user_path("~/bin"), fs::path("/users/ann/bin"));
  EXPECT_EQ(expand_user_path("~"), fs::path("/users/ann"));
  EXPECT_EQ(expand_user_path("~dan/bin"), fs::path("~dan/bin"));
  EXPECT_EQ(expand_user_path("/opt/bin"), fs::path("/opt/bin"));
  EXPECT_EQ(expand_user_path("   "), fs::path());
  set("USERPROFILE", std::nullopt);
  EXPECT_EQ(expand_user_path("~/bin"), fs::path("/home/dan/bin"));
  set("HOME", std::nullopt);
  EXPECT_EQ(expand_user_path("~/bin"), fs::path("./bin"));
}

}  // namespace
}  // namespace korvel
