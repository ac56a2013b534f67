#include "media/locate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

class WorkerLocation : public ::testing::Test {
 protected:
  fs::path make_file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    test::write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  WorkerSearchEnv env() {
    WorkerSearchEnv e;
    e.home_dir = dir_ / "home";
    return e;
  }
  test::TempDir dir_;
};

TEST_F(WorkerLocation, OverrideIsTheOnlyCandidate) {
  const auto on_path = make_file(dir_ / "path" / "reelgrab");
  auto e = env();
  e.path_var = (dir_ / "path").string();
  e.override_path = (dir_ / "path").string();  // a directory
  auto r = locate_media_worker(e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(),
            "MissingDependency(\"KORVEL_MEDIA_WORKER does not point to an executable `reelgrab` "
            "binary: " + (dir_ / "path").string() + "\")");
  e.override_path = "";
  EXPECT_FALSE(locate_media_worker(e).ok());
  const auto other = make_file(dir_ / "anything.bin");
  e.override_path = other.string();
  EXPECT_EQ(*locate_media_worker(e), other);
  (void)on_path;
}

TEST_F(WorkerLocation, SearchOrder) {
  auto e = env();
  e.exe_path = dir_ / "a" / "b" / "korvel";
  e.path_var = ":" + (dir_ / "p1").string() + "::" + (dir_ / "p2").string();
  e.home_var = (dir_ / "h").string();
  fs::create_directories(dir_ / "p1" / "reelgrab");  // a directory is skipped
  make_file(dir_ / "p2" / "reelgrab.exe");           // no other names are tried

  const fs::path expected[] = {
      dir_ / "a" / "b" / "reelgrab",          dir_ / "a" / "libexec" / "reelgrab",
      dir_ / "a" / "bin" / "reelgrab",        dir_ / "p2" / "reelgrab",
      dir_ / "h" / ".local/bin" / "reelgrab", dir_ / "home" / "bin" / "reelgrab",
  };
  // Create candidates from last to first; each time the newest one must win.
  for (auto it = std::rbegin(expected); it != std::rend(expected); ++it) {
    make_file(*it);
    auto r = locate_media_worker(e);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, *it);
  }
}

TEST_F(WorkerLocation, NotFound) {
  auto r = locate_media_worker(env());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(),
            "MissingDependency(\"media worker `reelgrab` not found; install reelgrab or set "
            "KORVEL_MEDIA_WORKER\")");
}

}  // namespace
}  // namespace korvel
