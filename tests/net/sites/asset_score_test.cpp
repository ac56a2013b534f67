/*
 * Checks how release assets are scored for a machine and how asset names are matched against
 * patterns. Each table row becomes a test of its own: the fixture hands the row to a single
 * assertion on score_release_asset, glob_match or asset_name_matches, and a PrintTo overload makes
 * a failing row readable. The scoring tables are grouped by system and processor, and many names
 * appear in both the x86-64 and the arm64 Linux tables with different scores. The pattern tables
 * go from strict wildcard matching to the more lenient matching of asset names.
 */
#include "net/sites/asset_score.h"

#include <gtest/gtest.h>

#include "net/sites/glob.h"

namespace korvel {
namespace {

// The last two fields have defaults, so a plain row stops after the score. Rows are filled by
// position: one that names a repository has to write out prefer_archive first.
struct ScoreCase {
  // Upper and lower case make no difference to the score: "TOOL-LINUX-AMD64.TAR.GZ" gets the same
  // 100 as its lower-case form.
  const char* name;
  // Picks the family of rules and is compared exactly. "macos" and "darwin" are both scored by the
  // macOS rules, and so is "Linux" with a capital, which is why that row expects 5 for "tool.zip"
  // and not the 10 of the Linux family.
  const char* os;
  // Processor of the machine that will run the asset, not of the asset itself; false stands for
  // x86-64.
  bool arm64;
  // Ranges from 0, for a name that does not fit the machine, to 100. In the Linux tables the
  // numbers add up: with "linux" in the name a tar.gz starts at 65, a tar.xz at 60 and a zip at
  // 55; the machine's own processor adds 35, and 32-bit x86 on x86-64 adds 15. So
  // "tool-linux-x86_64.zip" is 55 + 35 = 90 and "tool-linux-i386.tar.xz" is 60 + 15 = 75. Without
  // "linux" the start is 10 whatever the format, which gives 45 or 25. The "fxdependent" build
  // loses 5 and ends at 95.
  std::int32_t score;
  // Set only by two Windows rows, where it lowers installers: "tool-win64.exe" drops from 95 to 90
  // and "tool-win64.msi" from 90 to 75. Both stay above 0, so an installer can still be chosen
  // when there is no archive.
  bool prefer_archive = false;
  // Keeps a project's own name from being read as a system.
  // "android-tools-1.0-linux-x86_64.tar.gz" scores 0 without it, because "android" names another
  // system, and 100 with it. Case and separators do not matter, so "Android_Tools" matches
  // "android-tools". Only that run of words is exempt: a later "linux-android" still brings the
  // score to 0. It must not be null, since PrintTo reads its first character.
  const char* repo = "";
};

// GoogleTest finds this overload through the namespace of ScoreCase, so it has to stay beside the
// struct; without it a failing row would be shown as raw bytes. A row prints like: linux/x86-64
// "tool.zip", followed by "archive" and the repository when they are set.
void PrintTo(const ScoreCase& c, std::ostream* os) {
  *os << c.os << (c.arm64 ? "/arm64 " : "/x86-64 ") << '"' << c.name << '"' << (c.prefer_archive ? " archive" : "")
      << (*c.repo != '\0' ? " of " : "") << c.repo;
}

// Holds no state of its own. Each INSTANTIATE_TEST_SUITE_P below adds a table to it, and the
// table's prefix must be unique for this fixture because it becomes part of the test name.
class ScoreReleaseAsset : public ::testing::TestWithParam<ScoreCase> {};

// One body serves all systems, so a new rule is covered by adding a row to the right table. For a
// Linux rule that depends on the processor, add the name to both the x86-64 and the arm64 side:
// "tool_1.0_linux_386.tar.gz" is 80 on the first and 0 on the second.
TEST_P(ScoreReleaseAsset, Scores) {
  const ScoreCase& c = GetParam();
  // The arguments are not in the order of the struct's fields: prefer_archive comes second, ahead
  // of the system and the processor.
  EXPECT_EQ(score_release_asset(c.name, c.prefer_archive, c.os, c.arm64, c.repo), c.score);
}

// Zip, exe and msi all count on Windows, while a tar.gz gets 0 even when it names no system. For
// x86-64 builds the formats rank zip 100, exe 95, msi 90. A 32-bit build stays usable but lower:
// "tool-win32.msi" gets 70 against 90 for the 64-bit one. A checksum file scores 0 although its
// name contains that of a good zip, so the ending has to be judged and not just the words. On an
// arm64 machine the x64 zip is still accepted, with 70 instead of 100.
INSTANTIATE_TEST_SUITE_P(
    Windows, ScoreReleaseAsset,
    ::testing::Values(ScoreCase{"tool-x86_64-pc-windows-msvc.zip", "windows", false, 100},
                      ScoreCase{"tool-win32.msi", "windows", false, 70},
                      ScoreCase{"tool-win64.msi", "windows", false, 90},
                      ScoreCase{"Tool-Setup.EXE", "windows", false, 60},
                      ScoreCase{"tool_windows_386.zip", "windows", false, 65},
                      ScoreCase{"tool-windows.7z", "windows", false, 40},
                      ScoreCase{"tool.zip", "windows", false, 10},
                      ScoreCase{"tool.tar.gz", "windows", false, 0},
                      ScoreCase{"tool-x86_64-unknown-linux-gnu.tar.gz", "windows", false, 0},
                      ScoreCase{"tool-macos.pkg", "windows", false, 0},
                      ScoreCase{"checksums.txt", "windows", false, 0},
                      ScoreCase{"tool-windows-x64.zip.sha256", "windows", false, 0},
                      ScoreCase{"", "windows", false, 0},
                      ScoreCase{"tool-win64.exe", "windows", false, 90, true},
                      ScoreCase{"tool-win64.msi", "windows", false, 75, true},
                      ScoreCase{"tool-win64.exe", "windows", false, 95},
                      // msvc counts as an x86-64 word: other processors' msvc builds tie.
                      ScoreCase{"tool-i686-pc-windows-msvc.zip", "windows", false, 100},
                      ScoreCase{"tool-aarch64-pc-windows-msvc.zip", "windows", false, 100},
                      ScoreCase{"tool-aarch64-pc-windows-msvc.zip", "windows", true, 100},
                      ScoreCase{"tool-windows-x64.zip", "windows", true, 70}));

// An x86-64 build scores 90 on both processors, while an arm64 build drops to 55 on an x86-64
// machine. A universal dmg reaches 95 on arm64, ahead of the x86-64 archive. A zip that names no
// system gets 5 here, half of what the Windows and Linux families give it, and a name with "linux"
// gets 0.
INSTANTIATE_TEST_SUITE_P(
    MacOs, ScoreReleaseAsset,
    ::testing::Values(ScoreCase{"tool-x86_64-apple-darwin.tar.gz", "macos", false, 90},
                      ScoreCase{"tool-x86_64-apple-darwin.tar.gz", "macos", true, 90},
                      ScoreCase{"tool-aarch64-apple-darwin.tar.gz", "macos", false, 55},
                      ScoreCase{"tool-universal.dmg", "macos", true, 95},
                      ScoreCase{"tool-macos-amd64.pkg", "darwin", true, 65},
                      ScoreCase{"tool.zip", "macos", false, 5},
                      ScoreCase{"tool-linux-amd64.tar.gz", "macos", false, 0},
                      // Only "windows" and "linux" pick their own family.
                      ScoreCase{"tool.zip", "Linux", false, 5}));

// Linux family: archives only, no packages, the machine's own processor or none named.
INSTANTIATE_TEST_SUITE_P(
    LinuxX86_64, ScoreReleaseAsset,
    ::testing::Values(ScoreCase{"tool.zip", "linux", false, 10},
                      ScoreCase{"tool-linux-amd64.tar.gz", "linux", false, 100},
                      ScoreCase{"TOOL-LINUX-AMD64.TAR.GZ", "linux", false, 100},
                      ScoreCase{"tool-x86_64-unknown-linux-musl.tar.gz", "linux", false, 100},
                      ScoreCase{"tool-x86_64-unknown-linux-gnu.tar.gz", "linux", false, 100},
                      ScoreCase{"tool-linux-x64.tgz", "linux", false, 100},
                      ScoreCase{"zig-linux-x86_64-0.13.0.tar.xz", "linux", false, 95},
                      ScoreCase{"tool-linux-x86_64.zip", "linux", false, 90},
                      ScoreCase{"tool-i686-unknown-linux-gnu.tar.gz", "linux", false, 80},
                      ScoreCase{"tool-linux-i386.tar.xz", "linux", false, 75},
                      ScoreCase{"nvim-linux64.tar.gz", "linux", false, 100},  // "linu-x64"
                      ScoreCase{"tool-linux-static.tar.gz", "linux", false, 65},
                      ScoreCase{"tool-linux.zip", "linux", false, 55},
                      ScoreCase{"tool.tar.gz", "linux", false, 10},
                      // No "linux": base 10 with the processor bonus.
                      ScoreCase{"tool-x86_64.tar.xz", "linux", false, 45},
                      ScoreCase{"tool-aarch64-unknown-linux-gnu.tar.gz", "linux", false, 0},
                      ScoreCase{"gh_2.62.0_linux_arm64.tar.gz", "linux", false, 0},
                      ScoreCase{"tool-armv7-unknown-linux-gnueabihf.tar.gz", "linux", false, 0},
                      ScoreCase{"bat-v0.24.0-arm-unknown-linux-gnueabihf.tar.gz", "linux", false, 0},
                      ScoreCase{"gh_2.62.0_linux_armv6.tar.gz", "linux", false, 0},
                      ScoreCase{"tool-s390x-unknown-linux-gnu.tar.gz", "linux", false, 0},
                      ScoreCase{"tool-powerpc64le-unknown-linux-gnu.tar.gz", "linux", false, 0},
                      ScoreCase{"tool-riscv64gc-unknown-linux-gnu.tar.gz", "linux", false, 0},
                      ScoreCase{"ripgrep_14.1.1-1_amd64.deb", "linux", false, 0},
                      ScoreCase{"gh_2.62.0_linux_amd64.rpm", "linux", false, 0},
                      ScoreCase{"tool-1.0-1-x86_64.pkg.tar.zst", "linux", false, 0},
                      ScoreCase{"tool-linux-amd64.apk", "linux", false, 0},
                      ScoreCase{"tool-linux-x86_64", "linux", false, 0},
                      ScoreCase{"tool-x86_64.AppImage", "linux", false, 0},
                      ScoreCase{"tool-linux-amd64.7z", "linux", false, 0},
                      ScoreCase{"tool-linux-amd64.exe", "linux", false, 0},
                      ScoreCase{"tool-x86_64-pc-windows-msvc.zip", "linux", false, 0},
                      ScoreCase{"tool-x86_64-apple-darwin.tar.gz", "linux", false, 0},
                      ScoreCase{"gh_2.62.0_macOS_amd64.zip", "linux", false, 0},
                      ScoreCase{"tool-osx.tar.gz", "linux", false, 0},
                      ScoreCase{"tool-x86_64-unknown-linux-musl.tar.gz.sha256", "linux", false, 0},
                      ScoreCase{"gh_2.62.0_checksums.txt", "linux", false, 0}));

// The Linux family reads names as words: whole words for this machine's
// processor and the systems, prefixes for other processors.
INSTANTIATE_TEST_SUITE_P(
    LinuxWordsX86_64, ScoreReleaseAsset,
    ::testing::Values(
        // Other systems' builds, with or without "linux".
        ScoreCase{"tool-1.0-x86_64-linux-android.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-x86_64-unknown-freebsd.tar.gz", "linux", false, 0},
        ScoreCase{"tool_1.0_freebsd_amd64.zip", "linux", false, 0},
        ScoreCase{"tool-1.0-x86_64-unknown-netbsd.tar.gz", "linux", false, 0},
        ScoreCase{"tool_1.0_openbsd_amd64.tar.gz", "linux", false, 0},
        ScoreCase{"tool_1.0_dragonfly_amd64.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-x86_64-unknown-illumos.tar.gz", "linux", false, 0},
        ScoreCase{"tool_1.0_solaris_amd64.tar.gz", "linux", false, 0},
        ScoreCase{"node-v20.0.0-sunos-x64.tar.xz", "linux", false, 0},
        ScoreCase{"tool_1.0_aix_ppc64.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-linux-freebsd-amd64.tar.gz", "linux", false, 0},
        ScoreCase{"tool_1.0_linux_and_solaris_x64.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-win-x64.zip", "linux", false, 0},
        ScoreCase{"tool-1.0-macosx-x64.tar.gz", "linux", false, 0},
        // Whole words: Go's bare "arm" is 32-bit Arm; "alarm" and "armory" name no processor.
        ScoreCase{"tool_1.0_linux_arm.tar.gz", "linux", false, 0},
        ScoreCase{"alarm_1.0_linux.tar.gz", "linux", false, 65},
        ScoreCase{"armory-1.0-linux.tar.gz", "linux", false, 65},
        ScoreCase{"tool_1.0_linux_386.tar.gz", "linux", false, 80},
        ScoreCase{"tool_1.0_linux_loong64.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-loongarch64-unknown-linux-gnu.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-mips64el-unknown-linux-gnuabi64.tar.gz", "linux", false, 0},
        ScoreCase{"tool_1.0_linux_armv7l.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-linux-gnueabihf.tar.gz", "linux", false, 0},
        ScoreCase{"tool-linux-x86-64.tar.gz", "linux", false, 100},
        ScoreCase{"tool-linux32.tar.gz", "linux", false, 80},
        ScoreCase{"tool+linux+x86_64.tar.gz", "linux", false, 100},
        ScoreCase{"tool linux x64.zip", "linux", false, 90},
        // Names without "linux": base 10, this processor +35, 32-bit x86 +15.
        ScoreCase{"tool-1.0-x86_64.tar.gz", "linux", false, 45},
        ScoreCase{"tool-1.0-aarch64.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-i686.tar.gz", "linux", false, 25},
        // Cross toolchains run where their host processor says.
        ScoreCase{"gcc-riscv-none-elf-13.2-linux-x64.tar.gz", "linux", false, 100},
        ScoreCase{"xpack-arm-none-eabi-gcc-13.2.1-1.1-linux-x64.tar.gz", "linux", false, 100},
        ScoreCase{"arm-gnu-toolchain-13.2.rel1-x86_64-arm-none-eabi.tar.xz", "linux", false, 45},
        ScoreCase{"xpack-riscv-none-elf-gcc-13.2.0-2-linux-arm64.tar.gz", "linux", false, 0},
        // The older Go names.
        ScoreCase{"hugo_0.54.0_Linux-64bit.tar.gz", "linux", false, 100},
        ScoreCase{"tool_1.0_Linux_32bit.tar.gz", "linux", false, 80},
        ScoreCase{"tool_1.0_Linux_ARM64.tar.gz", "linux", false, 0}));

// Mirrors the x86-64 table: the machine's own processor brings the same 100, 95 and 90 for tar.gz,
// tar.xz and zip. The sides are not symmetric for 32-bit builds. An x86-64 machine takes i686 with
// a lower score, whereas here both i686 and armv7 give 0. A name without a processor is still
// accepted, with 65 or 10, since it may be for any machine.
INSTANTIATE_TEST_SUITE_P(
    LinuxArm64, ScoreReleaseAsset,
    ::testing::Values(ScoreCase{"tool-aarch64-unknown-linux-gnu.tar.gz", "linux", true, 100},
                      ScoreCase{"gh_2.62.0_linux_arm64.tar.gz", "linux", true, 100},
                      ScoreCase{"tool-aarch64-unknown-linux-musl.tar.xz", "linux", true, 95},
                      ScoreCase{"tool-linux-arm64.zip", "linux", true, 90},
                      ScoreCase{"tool-linux.tar.gz", "linux", true, 65},
                      ScoreCase{"tool.zip", "linux", true, 10},
                      ScoreCase{"tool-x86_64-unknown-linux-musl.tar.gz", "linux", true, 0},
                      ScoreCase{"tool-linux-amd64.tar.gz", "linux", true, 0},
                      ScoreCase{"tool-i686-unknown-linux-gnu.tar.gz", "linux", true, 0},
                      ScoreCase{"tool-armv7-unknown-linux-musleabi.tar.gz", "linux", true, 0},
                      ScoreCase{"bat_0.24.0_arm64.deb", "linux", true, 0},
                      ScoreCase{"tool-aarch64-apple-darwin.tar.gz", "linux", true, 0}));

// Many of these names are also in the x86-64 word table, so the pairs show which word decided.
// "gcc-riscv-none-elf-13.2-linux-x64.tar.gz" is 100 there and 0 here, because the host "x64"
// counts and the target "riscv" does not. "linux64" and "Linux-64bit" mean x86-64 and give 0 here,
// yet a 64 that does not follow "linux", as in "tool-64-linux.tar.gz", names no processor and
// leaves 65. In "farm" the letters "arm" are only part of a word, so that name also keeps the
// neutral 65.
INSTANTIATE_TEST_SUITE_P(
    LinuxWordsArm64, ScoreReleaseAsset,
    ::testing::Values(
        ScoreCase{"tool-1.0-aarch64-unknown-linux-musl.tar.gz", "linux", true, 100},
        ScoreCase{"tool-1.0-aarch64-linux-android.tar.gz", "linux", true, 0},
        ScoreCase{"tool_1.0_linux_arm64_openbsd.tar.gz", "linux", true, 0},
        ScoreCase{"tool_1.0_freebsd_arm64.tar.gz", "linux", true, 0},
        ScoreCase{"tool_1.0_linux_arm.tar.gz", "linux", true, 0},
        ScoreCase{"farm-1.0-linux.tar.gz", "linux", true, 65},
        ScoreCase{"tool_1.0_linux_386.tar.gz", "linux", true, 0},
        ScoreCase{"tool_1.0_linux_loong64.tar.gz", "linux", true, 0},
        ScoreCase{"tool-1.0-powerpc64le-unknown-linux-gnu.tar.gz", "linux", true, 0},
        ScoreCase{"tool-1.0-riscv64gc-unknown-linux-gnu.tar.gz", "linux", true, 0},
        ScoreCase{"nvim-linux64.tar.gz", "linux", true, 0},
        ScoreCase{"tool-linux-x86-64.tar.gz", "linux", true, 0},
        ScoreCase{"tool-1.0-aarch64.tar.gz", "linux", true, 45},
        ScoreCase{"tool-1.0-x86_64.tar.gz", "linux", true, 0},
        ScoreCase{"gcc-riscv-none-elf-13.2-linux-x64.tar.gz", "linux", true, 0},
        ScoreCase{"xpack-riscv-none-elf-gcc-13.2.0-2-linux-arm64.tar.gz", "linux", true, 100},
        ScoreCase{"arm-gnu-toolchain-13.2.rel1-aarch64-arm-none-eabi.tar.xz", "linux", true, 45},
        ScoreCase{"hugo_0.54.0_Linux-64bit.tar.gz", "linux", true, 0},
        ScoreCase{"tool_1.0_Linux_32bit.tar.gz", "linux", true, 0},
        ScoreCase{"tool_1.0_Linux_ARM64.tar.gz", "linux", true, 100}));

// System and processor words read on a Linux machine besides the plain ones:
// other systems with a number attached, the x32 ABI, 32-bit and big-endian Arm,
// WebAssembly; names of the repository's own words; every format the install
// extracts; archives that hold no build.
INSTANTIATE_TEST_SUITE_P(
    LinuxMoreWords, ScoreReleaseAsset,
    ::testing::Values(
        ScoreCase{"powershell-7.4.6-linux-arm32.tar.gz", "linux", false, 0},
        ScoreCase{"powershell-7.4.6-linux-arm32.tar.gz", "linux", true, 0},
        ScoreCase{"tool-1.0-linux-armv8.tar.gz", "linux", true, 100},
        ScoreCase{"tool-1.0-linux-armv8.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-linux-i586.tar.gz", "linux", false, 80},
        ScoreCase{"tool-1.0-linux-i586.tar.gz", "linux", true, 0},
        ScoreCase{"tool-1.0-x86_64-unknown-linux-gnux32.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-linux-x32.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-armeb-linux-gnueabi.tar.gz", "linux", true, 0},
        ScoreCase{"tool-1.0-linux-armeb.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-freebsd64.tar.gz", "linux", false, 0},
        ScoreCase{"tool_1.0_freebsd12_amd64.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-x86_64-solaris2.11.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-x86_64-DragonFlyBSD.tar.gz", "linux", false, 0},
        ScoreCase{"tool_1.0_plan9_amd64.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-aarch64-apple-ios.tar.gz", "linux", true, 0},
        ScoreCase{"tool_1.0_ios_arm64.zip", "linux", true, 0},
        ScoreCase{"tool-1.0-wasm32-wasi.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-wasm32-unknown-unknown.tar.gz", "linux", false, 0},
        ScoreCase{"tool_1.0_wasi_x64.tar.gz", "linux", false, 0},
        ScoreCase{"tool_1.0_js_wasm.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-x86_64-w64-mingw32.zip", "linux", false, 0},
        ScoreCase{"tool-1.0-x86_64-pc-cygwin.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-msys2-x86_64.zip", "linux", false, 0},
        ScoreCase{"tool-1.0-win7-x64.zip", "linux", false, 0},
        ScoreCase{"tool-1.0-win10-x64.zip", "linux", false, 0},
        ScoreCase{"tool-1.0-universal.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-universal.tar.gz", "linux", true, 0},
        ScoreCase{"upx-4.2.4-dos.zip", "linux", false, 0},
        ScoreCase{"tool-1.0-linux-dos32.tar.gz", "linux", true, 0},
        ScoreCase{"Xray-linux-64.zip", "linux", false, 90},
        ScoreCase{"Xray-linux-32.zip", "linux", false, 70},
        ScoreCase{"Xray-linux-64.zip", "linux", true, 0},
        ScoreCase{"tool-64-linux.tar.gz", "linux", true, 65},
        ScoreCase{"powershell-7.4.6-linux-x64-fxdependent.tar.gz", "linux", false, 95},
        ScoreCase{"arm-gnu-toolchain-13.3.rel1-x86_64-aarch64-none-linux-gnu.tar.xz", "linux", true, 0},
        ScoreCase{"arm-gnu-toolchain-13.3.rel1-x86_64-aarch64-none-linux-gnu.tar.xz", "linux", false, 95},
        ScoreCase{"arm-gnu-toolchain-13.3.rel1-aarch64-aarch64-none-elf.tar.xz", "linux", true, 45},
        ScoreCase{"arm-gnu-toolchain-13.3.rel1-aarch64-aarch64-none-elf.tar.xz", "linux", false, 0},
        // A word that only begins like a system names none.
        ScoreCase{"wingman-1.0-linux-x64.tar.gz", "linux", false, 100},
        ScoreCase{"macro-1.0-linux-x64.tar.gz", "linux", false, 100},
        ScoreCase{"iostat-1.0-linux-x64.tar.gz", "linux", false, 100},
        // The repository's own name is no system word.
        ScoreCase{"android-tools-1.0-linux-x86_64.tar.gz", "linux", false, 100, false, "android-tools"},
        ScoreCase{"android-tools-1.0-linux-x86_64.tar.gz", "linux", false, 0},
        ScoreCase{"wasm-pack-v0.13.1-x86_64-unknown-linux-musl.tar.gz", "linux", false, 100, false, "wasm-pack"},
        ScoreCase{"wasm-pack-v0.13.1-x86_64-unknown-linux-musl.tar.gz", "linux", false, 0},
        ScoreCase{"Android_Tools-1.0-linux-x86_64.tar.gz", "linux", false, 100, false, "android-tools"},
        // Only the run that spells the name: another system's word elsewhere still counts.
        ScoreCase{"android-tools-1.0-aarch64-linux-android.tar.gz", "linux", true, 0, false, "android-tools"},
        // Every format the install extracts.
        ScoreCase{"btop-x86_64-linux-musl.tbz", "linux", false, 100},
        ScoreCase{"tool-linux-x64.tar.bz2", "linux", false, 100},
        ScoreCase{"tool-linux-x64.TBZ2", "linux", false, 100},
        ScoreCase{"tool-linux-x64.tar", "linux", false, 100},
        ScoreCase{"tool-linux-x64.txz", "linux", false, 95},
        ScoreCase{"tool-linux-x64.tar.zst", "linux", false, 0},
        // Sources and container images are no build.
        ScoreCase{"tool-1.0-src.tar.gz", "linux", false, 0},
        ScoreCase{"tool-1.0-source.tar.xz", "linux", false, 0},
        ScoreCase{"tool-source-linux-x64.zip", "linux", false, 0},
        ScoreCase{"k3s-airgap-images-amd64.tar.gz", "linux", false, 0},
        ScoreCase{"rke2-images.linux-amd64.tar.gz", "linux", false, 0}));

// Rows for the strict matcher, where case counts and the pattern has to cover the name from start
// to end.
struct GlobCase {
  const char* name;
  // A malformed set is not an error: it is expected to be read as plain text, so a row never needs
  // a third outcome besides match and no match.
  const char* pattern;
  bool matches;
};

// Prints the pair as "name" ~ "pattern", which keeps rows with an empty name or pattern
// recognisable.
void PrintTo(const GlobCase& c, std::ostream* os) { *os << '"' << c.name << "\" ~ \"" << c.pattern << '"'; }

// Separate from the scoring fixture because a fixture is tied to a single parameter type.
class GlobMatch : public ::testing::TestWithParam<GlobCase> {};

// A partial hit is not enough: "a*b" finds its b inside "abc" but leaves the c over, so that row
// expects false.
TEST_P(GlobMatch, CoversTheWholeName) {
  EXPECT_EQ(glob_match(GetParam().name, GetParam().pattern), GetParam().matches);
}

// In "tool-[!a-m]*" the x of "x64" lies outside a to m and passes, while the a of "arm64" does
// not. A "]" straight after "[" or "[!" belongs to the set, so "[!]" is never closed and matches
// only its own three characters. A dash at either end of a set is literal, and the reversed range
// "[c-a]" matches nothing. "?" and ranges work on characters, not bytes: "é" is two bytes in UTF-8
// but a single "?" covers it. A backslash escapes nothing.
INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobMatch,
    ::testing::Values(GlobCase{"tool-x64.zip", "tool-[!a-m]*", true}, GlobCase{"tool-arm64.zip", "tool-[!a-m]*", false},
                      GlobCase{"]x", "[]]x", true}, GlobCase{"!x", "[!]]x", true}, GlobCase{"]x", "[!]]x", false},
                      GlobCase{"", "", true}, GlobCase{"a", "", false}, GlobCase{"", "*", true},
                      GlobCase{"abc", "a*", true}, GlobCase{"abc", "*c", true}, GlobCase{"abc", "a*b", false},
                      GlobCase{"abc", "a?c", true}, GlobCase{"ac", "a?c", false},
                      GlobCase{"b", "[a-c]", true}, GlobCase{"d", "[a-c]", false}, GlobCase{"b", "[c-a]", false},
                      GlobCase{"-", "[a-]", true}, GlobCase{"-", "[-a]", true}, GlobCase{"b", "[-a]", false},
                      GlobCase{"[", "[", true}, GlobCase{"[ab", "[ab", true}, GlobCase{"a", "[ab", false},
                      GlobCase{"[!]", "[!]", true}, GlobCase{"é.zip", "?.zip", true},
                      GlobCase{"ü", "[a-ž]", true}, GlobCase{"a\\b", "a\\b", true}, GlobCase{"ab", "a\\b", false},
                      GlobCase{"tool-x86_64-unknown-linux-musl.tar.gz", "*linux*.tar.gz", true},
                      GlobCase{"Tool.ZIP", "*.zip", false}));

// Has the same fields as GlobCase but follows looser rules, so rows cannot be moved between the
// tables unchecked: "*.zip" accepts an upper-case ".ZIP" here and refuses it there.
struct NameCase {
  const char* name;
  const char* pattern;
  bool matches;
};

// The case type selects the overload, so the text shown for one table can change without touching
// the others.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << "\" ~ \"" << c.pattern << '"'; }

// Its table may reuse the prefix "Patterns" because prefixes only have to differ within one
// fixture.
class AssetNameMatches : public ::testing::TestWithParam<NameCase> {};

// The three readings are alternatives, and one hit is enough. A pattern with a star that fails as
// a wildcard can still succeed as a regular expression, as "^tool-.*\.zip$" does. The first two
// ignore case but the last does not: "X64" is found in "tool-windows-x64.zip", while "^tool" is
// refused for "TOOL.zip".
TEST_P(AssetNameMatches, WildcardSubstringThenRegex) {
  // Only the yes or no is checked; which of the three readings gave it is not visible from the
  // result.
  EXPECT_EQ(asset_name_matches(GetParam().name, GetParam().pattern), GetParam().matches);
}

// A regular expression may hit in the middle of the name, as "v1\.2" does in "tool-v1.2.zip";
// covering the whole name takes explicit anchors. "[" is no valid expression, and the row expects
// false instead of an exception, yet it matches "a[b.zip" because the substring reading comes
// first. An empty pattern accepts the name, so leaving the filter blank excludes nothing.
INSTANTIATE_TEST_SUITE_P(
    Patterns, AssetNameMatches,
    ::testing::Values(NameCase{"Tool-Windows-X64.ZIP", "*.zip", true}, NameCase{"tool-windows-x64.zip", "x64", true},
                      NameCase{"tool-windows-x64.zip", "X64", true},
                      NameCase{"tool-windows-x64.zip", R"(^tool-.*\.zip$)", true},
                      NameCase{"tool-v1.2.zip", R"(v1\.2)", true}, NameCase{"TOOL.zip", "^tool", false},
                      NameCase{"tool-windows-x64.zip", "[", false}, NameCase{"a[b.zip", "[", true},
                      NameCase{"tool.zip", "", true}, NameCase{"tool.zip", "*.tar.gz", false}));

}  // namespace
}  // namespace korvel
