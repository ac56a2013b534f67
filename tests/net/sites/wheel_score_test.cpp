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
                                                // no known C library counts as glibc: musl wheels never fit
                                                {"pkg-1.0-cp312-cp312-musllinux_1_2_x86_64.whl", "bdist_wheel", -1},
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

// Linux wheels are built for one C library: manylinux tags for glibc of at
// least the version they name, musllinux tags for musl likewise.
TEST(WheelScore, LinuxWheelsFitTheInterpretersCLibrary) {
  const auto platform = [](const char* arch, CLibraryFamily family, std::optional<CLibraryVersion> version) {
    return PypiPlatform{"linux", arch, 3, 12, CLibrary{family, version}};
  };
  const PypiPlatform glibc_2_28 = platform("x86_64", CLibraryFamily::glibc, CLibraryVersion{2, 28});
  const PypiPlatform musl_1_2 = platform("x86_64", CLibraryFamily::musl, CLibraryVersion{1, 2});
  expect_scores(glibc_2_28, {
                                {"pkg-1.0-cp312-cp312-manylinux1_x86_64.whl", "bdist_wheel", 100},
                                {"pkg-1.0-cp312-cp312-manylinux2010_x86_64.whl", "bdist_wheel", 100},
                                {"pkg-1.0-cp312-cp312-manylinux2014_x86_64.whl", "bdist_wheel", 100},
                                {"pkg-1.0-cp312-cp312-manylinux_2_28_x86_64.whl", "bdist_wheel", 100},
                                {"pkg-1.0-cp312-cp312-manylinux_2_34_x86_64.whl", "bdist_wheel", -1},
                                {"pkg-1.0-cp312-cp312-manylinux_3_0_x86_64.whl", "bdist_wheel", -1},
                                {"pkg-1.0-cp312-cp312-manylinux_2_34_x86_64.manylinux_2_17_x86_64.whl",
                                 "bdist_wheel", 100},
                                {"pkg-1.0-cp312-cp312-musllinux_1_1_x86_64.whl", "bdist_wheel", -1},
                                {"pkg-1.0-cp312-cp312-linux_x86_64.whl", "bdist_wheel", 100},
                                {"pkg-1.0-cp312-cp312-manylinux_2_x86_64.whl", "bdist_wheel", -1},
                                {"pkg-1.0-cp312-cp312-manylinux_2_17_aarch64.whl", "bdist_wheel", -1},
                                {"pkg-1.0-py3-none-any.whl", "bdist_wheel", 70},
                                {"pkg-1.0.tar.gz", "sdist", 10},
                            });
  expect_scores(platform("x86_64", CLibraryFamily::glibc, CLibraryVersion{2, 12}),
                {
                    {"pkg-1.0-cp312-cp312-manylinux1_x86_64.whl", "bdist_wheel", 100},
                    {"pkg-1.0-cp312-cp312-manylinux2010_x86_64.whl", "bdist_wheel", 100},
                    {"pkg-1.0-cp312-cp312-manylinux2014_x86_64.whl", "bdist_wheel", -1},
                    {"pkg-1.0-cp312-cp312-manylinux_2_12_x86_64.whl", "bdist_wheel", 100},
                });
  expect_scores(platform("x86_64", CLibraryFamily::glibc, CLibraryVersion{2, 4}),
                {{"pkg-1.0-cp312-cp312-manylinux1_x86_64.whl", "bdist_wheel", -1}});
  expect_scores(platform("x86_64", CLibraryFamily::glibc, std::nullopt),
                {{"pkg-1.0-cp312-cp312-manylinux_2_99_x86_64.whl", "bdist_wheel", 100},
                 {"pkg-1.0-cp312-cp312-musllinux_1_2_x86_64.whl", "bdist_wheel", -1}});
  expect_scores(musl_1_2, {
                              {"pkg-1.0-cp312-cp312-musllinux_1_1_x86_64.whl", "bdist_wheel", 100},
                              {"pkg-1.0-cp312-cp312-musllinux_1_2_x86_64.whl", "bdist_wheel", 100},
                              {"pkg-1.0-cp312-cp312-musllinux_1_3_x86_64.whl", "bdist_wheel", -1},
                              {"pkg-1.0-cp39-abi3-musllinux_1_2_x86_64.whl", "bdist_wheel", 90},
                              {"pkg-1.0-cp312-cp312-manylinux1_x86_64.whl", "bdist_wheel", -1},
                              {"pkg-1.0-cp312-cp312-manylinux2014_x86_64.whl", "bdist_wheel", -1},
                              {"pkg-1.0-cp312-cp312-manylinux_2_17_x86_64.whl", "bdist_wheel", -1},
                              {"pkg-1.0-cp312-cp312-manylinux_2_17_x86_64.musllinux_1_1_x86_64.whl",
                               "bdist_wheel", 100},
                              {"pkg-1.0-cp312-cp312-linux_x86_64.whl", "bdist_wheel", 100},
                              {"pkg-1.0-cp312-cp312-musllinux_1_1_aarch64.whl", "bdist_wheel", -1},
                              {"pkg-1.0-py3-none-any.whl", "bdist_wheel", 70},
                          });
  expect_scores(platform("aarch64", CLibraryFamily::musl, std::nullopt),
                {{"pkg-1.0-cp312-cp312-musllinux_1_9_aarch64.whl", "bdist_wheel", 100},
                 {"pkg-1.0-cp312-cp312-manylinux_2_17_aarch64.whl", "bdist_wheel", -1}});
}

}  // namespace
}  // namespace korvel
