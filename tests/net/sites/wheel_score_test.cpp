#include "net/sites/wheel_score.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct Row {
  const char* filename;
  const char* package_type;
  std::int32_t score;
};

void expect_scores(const PypiPlatform& platform, std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(score_wheel(row.filename, row.package_type, platform), row.score)
        << row.filename << " on " << platform.os << "/" << platform.arch;
  }
}

const PypiPlatform kWindows{"win32", "x86_64", 3, 12};

TEST(WheelScore, DefaultWindowsPlatform) {
  expect_scores(kWindows, {
                              {"pkg-1.0-cp312-cp312-win_amd64.whl", "bdist_wheel", 100},
                              {"pkg-1.0-cp38-abi3-win_amd64.whl", "bdist_wheel", 90},
                              {"pkg-1.0-py3-none-any.whl", "bdist_wheel", 70},
                              {"pkg-1.0-py2.py3-none-any.whl", "bdist_wheel", 70},
                              {"pkg-1.0-py3-none-win_amd64.whl", "bdist_wheel", 70},
                              {"pkg-1.0-cp312-cp312-win_arm64.whl", "bdist_wheel", -1},
                              {"pkg-1.0-cp312-cp312-manylinux_2_17_x86_64.whl", "bdist_wheel", -1},
                              {"pkg-1.0.tar.gz", "bdist_wheel", 10},
                              {"pkg-1.0.tar.gz", "sdist", 10},
                              {"pkg-1.0.zip", "bdist_wheel", 10},
                              {"pkg-1.0.egg", "bdist_egg", -1},
                              {"", "sdist", 10},
                              {"PKG-1.0-CP312-CP312-WIN_AMD64.WHL", "bdist_wheel", 100},
                          });
}

// Wheels pip would refuse on the target score below the source archive.
TEST(WheelScore, WheelsPipWouldRefuseScoreBelowTheSourceArchive) {
  expect_scores(kWindows, {
                              // another processor: 32-bit wheel for a 64-bit interpreter
                              {"pkg-1.0-cp312-cp312-win32.whl", "bdist_wheel", -1},
                              // another Python version
                              {"pkg-1.0-cp311-cp311-win_amd64.whl", "bdist_wheel", -1},
                              {"pkg-1.0-cp313-abi3-win_amd64.whl", "bdist_wheel", -1},
                              {"pkg-1.0-pp310-pypy310_pp73-win_amd64.whl", "bdist_wheel", -1},
                              {"pkg-1.0-py2-none-any.whl", "bdist_wheel", -1},
                              // another operating system, whatever the project name says
                              {"pkgwin-1.0-cp312-cp312-macosx_10_9_x86_64.whl", "bdist_wheel", -1},
                              // no valid wheel file name
                              {"pkg-cp312-win_amd64.whl", "bdist_wheel", -1},
                          });
  expect_scores({"win32", "x86", 3, 12}, {
                                             {"pkg-1.0-cp312-cp312-win32.whl", "bdist_wheel", 100},
                                             {"pkg-1.0-cp312-cp312-win_amd64.whl", "bdist_wheel", -1},
                                         });
}

TEST(WheelScore, OtherPlatforms) {
  expect_scores({"win32", "arm64", 3, 12}, {
                                               {"pkg-1.0-cp312-cp312-win_arm64.whl", "bdist_wheel", 100},
                                               {"pkg-1.0-cp312-cp312-win_amd64.whl", "bdist_wheel", -1},
                                           });
  expect_scores({"darwin", "arm64", 3, 12}, {
                                                {"pkg-1.0-cp312-cp312-macosx_11_0_arm64.whl", "bdist_wheel", 100},
                                                {"pkg-1.0-cp312-cp312-macosx_10_9_universal2.whl", "bdist_wheel", 95},
                                                {"pkg-1.0-cp312-cp312-macosx_10_9_x86_64.whl", "bdist_wheel", -1},
                                            });
}

// The host's own words on Linux: the processor uname reports, Python's version.
TEST(WheelScore, LinuxHosts) {
  const char* const x86_exact = "pkg-1.0-cp312-cp312-manylinux_2_17_x86_64.manylinux2014_x86_64.whl";
  const char* const arm_exact = "pkg-1.0-cp312-cp312-manylinux_2_17_aarch64.manylinux2014_aarch64.whl";
  expect_scores({"linux", "x86_64", 3, 12}, {
                                                {"pkg-1.0-cp312-cp312-manylinux_2_17_x86_64.whl", "bdist_wheel", 100},
                                                {"pkg-1.0-cp312-cp312-manylinux_2_17_aarch64.whl", "bdist_wheel", -1},
                                                {x86_exact, "bdist_wheel", 100},
                                                {arm_exact, "bdist_wheel", -1},
                                                {"pkg-1.0-cp312-cp312-musllinux_1_2_x86_64.whl", "bdist_wheel", 100},
                                                {"pkg-1.0-cp39-abi3-manylinux2014_x86_64.whl", "bdist_wheel", 90},
                                                {"pkg-1.0-cp312-cp312-manylinux_2_17_i686.whl", "bdist_wheel", -1},
                                                {"pkg-1.0-cp311-cp311-manylinux_2_17_x86_64.whl", "bdist_wheel", -1},
                                                {"pkg-1.0-cp312-cp312-win_amd64.whl", "bdist_wheel", -1},
                                                {"pkg-1.0-py3-none-any.whl", "bdist_wheel", 70},
                                            });
  expect_scores({"linux", "aarch64", 3, 11}, {
                                                 {"pkg-1.0-cp311-cp311-manylinux_2_17_aarch64.whl", "bdist_wheel", 100},
                                                 {arm_exact, "bdist_wheel", -1},  // built for 3.12
                                                 {"pkg-1.0-cp311-cp311-manylinux_2_17_x86_64.whl", "bdist_wheel", -1},
                                             });
}

}  // namespace
}  // namespace korvel
