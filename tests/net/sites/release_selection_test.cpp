/*
 * Checks which of a release's assets is chosen for a machine, and how one asset's JSON becomes a
 * download target. The asset list is built by hand or read from a fixture, then goes to
 * select_release_asset together with a resolver whose fields describe the machine and the mode, so
 * those fields have to be set before the call. The answer is a list of targets, usually reduced to
 * file names for comparison, and an empty list means that nothing serves. Table tests build a new
 * FakeGithub for each row, while other tests change one resolver between calls, so the order of
 * their statements matters. One test goes through the resolver with a canned API answer, and the
 * last ones call read_release_asset directly.
 */
#include <gtest/gtest.h>

#include "sites_fixture.h"

namespace korvel {
namespace {

using nlohmann::json;
using test::FakeGithub;
using test::release_assets;

// One row of the platform table. The release field is a key for release_assets, and os and arm64
// are copied into the resolver. The strings are plain pointers, so rows should use literals, which
// outlive the test registration.
struct PickCase {
  const char* release;
  const char* os;
  bool arm64;
  const char* picked;  // the chosen asset's name; "" for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in PickCase's own
// namespace; without it a failing row would be shown as raw bytes. A row prints as, for instance,
// "ripgrep on linux/arm64".
void PrintTo(const PickCase& c, std::ostream* os) {
  *os << c.release << " on " << c.os << (c.arm64 ? "/arm64" : "/x86-64");
}

// Holds no state of its own; it ties the suite to PickCase so that GetParam returns a row.
class PickReleaseAsset : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickReleaseAsset, ChoosesTheBuildForThePlatform) {
  const PickCase& c = GetParam();
  FakeGithub gh;
  gh.resolver.os = c.os;
  gh.resolver.arm64 = c.arm64;
  std::vector<ResolvedTarget> picked = select_release_asset(gh.resolver, release_assets(c.release));
  // A row that expects nothing ends here, because the checks below index the first target.
  if (std::string(c.picked).empty()) {
    EXPECT_TRUE(picked.empty());
    return;
  }
  // An assertion rather than an expectation: it ends the test before picked[0] could read from an
  // empty list. It also rejects a second target, since this mode has to settle on a single build.
  ASSERT_EQ(picked.size(), 1u);
  // The expected name is wrapped in an optional, so a target without a file name counts as a
  // mismatch.
  EXPECT_EQ(picked[0].filename, std::optional<std::string>(c.picked));
}

// Each release name has to be one release_assets knows. The ripgrep rows show that the C library
// word follows from what is published: musl is expected on x86-64 Linux, but gnu on AArch64.
INSTANTIATE_TEST_SUITE_P(
    Releases, PickReleaseAsset,
    ::testing::Values(PickCase{"ripgrep", "linux", false, "ripgrep-14.1.1-x86_64-unknown-linux-musl.tar.gz"},
                      PickCase{"ripgrep", "linux", true, "ripgrep-14.1.1-aarch64-unknown-linux-gnu.tar.gz"},
                      // msvc counts as x86-64, so the i686 build listed first ties and wins.
                      PickCase{"ripgrep", "windows", false, "ripgrep-14.1.1-i686-pc-windows-msvc.zip"},
                      PickCase{"ripgrep", "macos", true, "ripgrep-14.1.1-aarch64-apple-darwin.tar.gz"},
                      // gnu and musl builds tie: the one listed first.
                      PickCase{"bat", "linux", false, "bat-v0.24.0-x86_64-unknown-linux-gnu.tar.gz"},
                      PickCase{"bat", "linux", true, "bat-v0.24.0-aarch64-unknown-linux-gnu.tar.gz"},
                      PickCase{"gh", "linux", false, "gh_2.62.0_linux_amd64.tar.gz"},
                      PickCase{"gh", "linux", true, "gh_2.62.0_linux_arm64.tar.gz"},
                      PickCase{"gh", "windows", false, "gh_2.62.0_windows_amd64.zip"},
                      PickCase{"gh", "macos", false, "gh_2.62.0_macOS_amd64.zip"}));

// Builds the smallest asset these tests need. Owner, repository and tag are fixed in the URL, so
// two assets differ only through their name.
json named(const std::string& name) {
  return json{{"name", name}, {"browser_download_url", "https://github.com/o/r/releases/download/v1/" + name}};
}

std::vector<std::string> names(const std::vector<ResolvedTarget>& targets) {
  std::vector<std::string> out;
  for (const ResolvedTarget& t : targets) out.push_back(t.filename.value_or("<none>"));
  return out;
}

// On x86-64 each asset fails in its own way: the .deb has the right processor but is a package,
// the checksum list is no build, the tarball is for AArch64 and the zip is for Windows.
TEST(SelectReleaseAsset, OnlyAnotherProcessorsBuildsAndSideFilesMeanNoAsset) {
  FakeGithub gh;
  const std::vector<json> assets{named("tool_1.0_amd64.deb"), named("checksums.txt"),
                                 named("tool-1.0-aarch64-unknown-linux-gnu.tar.gz"),
                                 named("tool-1.0-x86_64-pc-windows-msvc.zip")};
  EXPECT_TRUE(select_release_asset(gh.resolver, assets).empty());
  // Only the processor changes here; the list stays the same, and the AArch64 tarball goes from
  // unusable to chosen.
  gh.resolver.arm64 = true;
  EXPECT_EQ(names(select_release_asset(gh.resolver, assets)),
            std::vector<std::string>{"tool-1.0-aarch64-unknown-linux-gnu.tar.gz"});
}

// Releases whose builds once tied, or scored above nothing: the machine's own
// build wins wherever it is listed, and another system's build never serves.
TEST(SelectReleaseAsset, TheMachinesBuildWinsWhateverTheOrder) {
  // There is no system field, so the rows run on the system FakeGithub starts with.
  struct Case {
    std::vector<const char*> assets;
    bool arm64;
    const char* picked;  // "" for none
  };
  // The first row lists an Android build ahead of the Linux one, so falling back on list order
  // would fail it. The two rows with bare processor names are mirror images, which rules out a win
  // by position. The last two rows set a limit on 32-bit builds: linux_386 serves an x86-64
  // machine when nothing better is listed, but linux_arm does not serve AArch64.
  const Case cases[] = {
      {{"tool-1.0-aarch64-linux-android.tar.gz", "tool-1.0-aarch64-unknown-linux-musl.tar.gz"}, true,
       "tool-1.0-aarch64-unknown-linux-musl.tar.gz"},
      {{"tool-1.0-x86_64-unknown-freebsd.tar.gz", "tool-1.0-x86_64-pc-windows-msvc.zip"}, false, ""},
      {{"tool-1.0-aarch64.tar.gz", "tool-1.0-x86_64.tar.gz"}, false, "tool-1.0-x86_64.tar.gz"},
      {{"tool-1.0-x86_64.tar.gz", "tool-1.0-aarch64.tar.gz"}, true, "tool-1.0-aarch64.tar.gz"},
      {{"tool_1.0_Linux_32bit.tar.gz", "tool_1.0_Linux_64bit.tar.gz"}, false, "tool_1.0_Linux_64bit.tar.gz"},
      {{"tool_1.0_linux_arm.tar.gz", "tool_1.0_linux_386.tar.gz", "tool_1.0_linux_loong64.tar.gz"}, true, ""},
      {{"tool_1.0_linux_arm.tar.gz", "tool_1.0_linux_386.tar.gz"}, false, "tool_1.0_linux_386.tar.gz"},
  };
  for (const Case& c : cases) {
    // A new resolver for each row keeps one row's settings from reaching the next.
    FakeGithub gh;
    gh.resolver.arm64 = c.arm64;
    std::vector<json> assets;
    for (const char* name : c.assets) assets.push_back(named(name));
    // Turns the "" marker into an empty list, so one comparison checks both the number of targets
    // and the name.
    const std::vector<std::string> want =
        std::string(c.picked).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.picked};
    EXPECT_EQ(names(select_release_asset(gh.resolver, assets)), want) << c.assets.front();
  }
}

// Real and realistic release listings on a Linux machine: the new system and
// processor words, the repository's own name, the C library between builds of
// equal score, the formats the install extracts, and sources and images that
// are no build.
TEST(SelectReleaseAsset, ListingsReadForTheMachineAndItsCLibrary) {
  // Adds the repository name and the C library to the inputs. Both can change the result for an
  // unchanged asset list, so the listings below are shared by several rows.
  struct Case {
    std::vector<const char*> assets;
    const char* repo;
    bool arm64;
    CLibraryFamily libc;
    const char* picked;  // "" for none
  };
  using L = CLibraryFamily;
  // The musl x64 build stands before the plain x64 one. List order alone would therefore give the
  // musl build to a glibc machine, where the plain one is expected.
  const std::vector<const char*> powershell = {
      "hashes.sha256", "powershell-7.4.6-linux-arm32.tar.gz", "powershell-7.4.6-linux-arm64.tar.gz",
      "powershell-7.4.6-linux-musl-x64.tar.gz", "powershell-7.4.6-linux-x64.tar.gz",
      "powershell-7.4.6-osx-arm64.tar.gz", "powershell-7.4.6-osx-x64.tar.gz", "PowerShell-7.4.6-win-x64.zip",
      "powershell-lts_7.4.6-1.deb_amd64.deb"};
  // For both processors the musl build comes first, so a glibc machine has to pass over it: with
  // x64 it takes bun-linux-x64.zip, not bun-linux-x64-musl.zip.
  const std::vector<const char*> bun = {"bun-darwin-aarch64.zip", "bun-darwin-x64.zip", "bun-linux-aarch64-musl.zip",
                                        "bun-linux-aarch64.zip",  "bun-linux-x64-musl.zip", "bun-linux-x64.zip",
                                        "bun-windows-x64.zip",    "SHASUMS256.txt"};
  // Here gnu is listed first, so the musl row is the one that has to go against list order; a
  // later row swaps the two for glibc.
  const std::vector<const char*> bat = {"bat-v0.24.0-x86_64-unknown-linux-gnu.tar.gz",
                                        "bat-v0.24.0-x86_64-unknown-linux-musl.tar.gz"};
  // An fxdependent x64 build precedes the self-contained one, and a second one also names musl. On
  // a musl machine the self-contained musl build has to beat both that one and the plain x64
  // build.
  const std::vector<const char*> powershell_fx = {
      "powershell-7.4.6-linux-arm32.tar.gz", "powershell-7.4.6-linux-arm64.tar.gz",
      "powershell-7.4.6-linux-musl-x64.tar.gz", "powershell-7.4.6-linux-x64-fxdependent.tar.gz",
      "powershell-7.4.6-linux-x64-musl-noopt-fxdependent.tar.gz", "powershell-7.4.6-linux-x64.tar.gz",
      "powershell-7.4.6-osx-x64.tar.gz", "PowerShell-7.4.6-win-fxdependent.zip"};
  // Several names contain 64 without being x86-64 builds, such as loong64, riscv64 and arm64-v8a,
  // so the number counts only as a word by itself. The .dgst file repeats the full name of the
  // wanted zip and must not be taken for it. For AArch64, the Android build with the same
  // processor words comes first.
  const std::vector<const char*> xray = {
      "Xray-android-arm64-v8a.zip", "Xray-freebsd-64.zip", "Xray-linux-32.zip", "Xray-linux-64.zip",
      "Xray-linux-arm32-v7a.zip", "Xray-linux-arm64-v8a.zip", "Xray-linux-loong64.zip", "Xray-linux-mips32.zip",
      "Xray-linux-riscv64.zip", "Xray-linux-s390x.zip", "Xray-macos-64.zip", "Xray-windows-64.zip",
      "Xray-linux-64.zip.dgst"};
  // The only Linux name here is for armeb, which serves neither machine, and the src archive must
  // not fill the gap.
  const std::vector<const char*> upx = {"upx-4.2.4-armeb_linux.tar.xz", "upx-4.2.4-dos.zip", "upx-4.2.4-src.tar.xz"};
  // Most names hold two processors. In x86_64-aarch64-none-elf the first is where the tools run,
  // so an AArch64 machine must skip it and take the last entry, which names aarch64 twice. On
  // x86-64 two builds fit, and the one naming linux is expected although the elf one is listed
  // earlier.
  const std::vector<const char*> arm_toolchain = {
      "arm-gnu-toolchain-13.3.rel1-darwin-arm64-aarch64-none-elf.tar.xz",
      "arm-gnu-toolchain-13.3.rel1-mingw-w64-i686-aarch64-none-elf.zip",
      "arm-gnu-toolchain-13.3.rel1-x86_64-aarch64-none-elf.tar.xz",
      "arm-gnu-toolchain-13.3.rel1-x86_64-aarch64-none-linux-gnu.tar.xz",
      "arm-gnu-toolchain-13.3.rel1-aarch64-aarch64-none-elf.tar.xz"};
  // All four builds name musl while both rows using them run with glibc, so a build for the other
  // C library is still taken when no other fits.
  const std::vector<const char*> btop = {"btop-aarch64-linux-musl.tbz", "btop-armv7-linux-musleabi.tbz",
                                         "btop-i686-linux-musl.tbz", "btop-x86_64-linux-musl.tbz"};
  // Rows with two archive formats list the zip first, so the tar, txz, tbz2 or tar.bz2 build can
  // win only by ranking higher, not by position. The gnu .tar.xz against musl .tar.gz row shows
  // the same ranking outweighing the C library. The x32 rows expect even an i586 build, or one
  // naming no system, to be preferred. When adding a row, put the expected asset after its rival,
  // or the row may pass through list order alone.
  const Case cases[] = {
      // The C library breaks the tie, wherever the builds are listed; a build naming none comes between.
      {powershell, "PowerShell", false, L::glibc, "powershell-7.4.6-linux-x64.tar.gz"},
      {powershell, "PowerShell", false, L::unknown, "powershell-7.4.6-linux-x64.tar.gz"},
      {powershell, "PowerShell", false, L::musl, "powershell-7.4.6-linux-musl-x64.tar.gz"},
      {powershell, "PowerShell", true, L::glibc, "powershell-7.4.6-linux-arm64.tar.gz"},
      {bun, "bun", true, L::glibc, "bun-linux-aarch64.zip"},
      {bun, "bun", true, L::musl, "bun-linux-aarch64-musl.zip"},
      {bun, "bun", false, L::glibc, "bun-linux-x64.zip"},
      {bat, "bat", false, L::glibc, "bat-v0.24.0-x86_64-unknown-linux-gnu.tar.gz"},
      {bat, "bat", false, L::musl, "bat-v0.24.0-x86_64-unknown-linux-musl.tar.gz"},
      {{"bat-v0.24.0-x86_64-unknown-linux-musl.tar.gz", "bat-v0.24.0-x86_64-unknown-linux-gnu.tar.gz"}, "bat",
       false, L::glibc, "bat-v0.24.0-x86_64-unknown-linux-gnu.tar.gz"},
      // The C library only breaks ties: a better build for the other one still wins.
      {{"tool-1.0-linux-x64-gnu.tar.xz", "tool-1.0-linux-x64-musl.tar.gz"}, "tool", false, L::glibc,
       "tool-1.0-linux-x64-musl.tar.gz"},
      // A build that needs a runtime installed beside it ranks below the self-contained one.
      {powershell_fx, "PowerShell", false, L::glibc, "powershell-7.4.6-linux-x64.tar.gz"},
      {powershell_fx, "PowerShell", false, L::musl, "powershell-7.4.6-linux-musl-x64.tar.gz"},
      {powershell_fx, "PowerShell", true, L::glibc, "powershell-7.4.6-linux-arm64.tar.gz"},
      {{"powershell-7.4.6-linux-x64-fxdependent.tar.gz"}, "PowerShell", false, L::glibc,
       "powershell-7.4.6-linux-x64-fxdependent.tar.gz"},
      // A bare number of bits after "linux": 64 over 32 on x86-64, neither on AArch64.
      {xray, "Xray-core", false, L::glibc, "Xray-linux-64.zip"},
      {xray, "Xray-core", true, L::glibc, "Xray-linux-arm64-v8a.zip"},
      {{"Xray-linux-32.zip", "Xray-linux-arm64-v8a.zip"}, "Xray-core", false, L::glibc, "Xray-linux-32.zip"},
      // DOS is another system: nothing of upx's big-endian Arm and DOS builds serves.
      {upx, "upx", false, L::glibc, ""},
      {upx, "upx", true, L::glibc, ""},
      // A cross build runs on its first processor, whatever it makes code for.
      {arm_toolchain, "arm-gnu-toolchain", true, L::glibc,
       "arm-gnu-toolchain-13.3.rel1-aarch64-aarch64-none-elf.tar.xz"},
      {arm_toolchain, "arm-gnu-toolchain", false, L::glibc,
       "arm-gnu-toolchain-13.3.rel1-x86_64-aarch64-none-linux-gnu.tar.xz"},
      // btop ships .tbz archives only.
      {btop, "btop", false, L::glibc, "btop-x86_64-linux-musl.tbz"},
      {btop, "btop", true, L::glibc, "btop-aarch64-linux-musl.tbz"},
      {{"tool-1.0-linux-x64.zip", "tool-1.0-linux-x64.tar.bz2"}, "tool", false, L::glibc,
       "tool-1.0-linux-x64.tar.bz2"},
      {{"tool-1.0-linux-x64.zip", "tool-1.0-linux-x64.tar"}, "tool", false, L::glibc, "tool-1.0-linux-x64.tar"},
      {{"tool-1.0-linux-x64.zip", "tool-1.0-linux-x64.txz"}, "tool", false, L::glibc, "tool-1.0-linux-x64.txz"},
      {{"tool-1.0-linux-x64.zip", "tool-1.0-linux-x64.tbz2"}, "tool", false, L::glibc, "tool-1.0-linux-x64.tbz2"},
      // New words: the machine's own build wins, another's never serves.
      {{"tool-1.0-linux-armv7.tar.gz", "tool-1.0-linux-armv8.tar.gz"}, "tool", true, L::glibc,
       "tool-1.0-linux-armv8.tar.gz"},
      {{"tool-1.0-linux-armv8.tar.gz", "tool-1.0-linux-arm32.tar.gz", "tool-1.0-linux-armeb.tar.gz"}, "tool", false,
       L::glibc, ""},
      {{"powershell-7.4.6-linux-arm32.tar.gz", "tool-1.0-linux-armeb.tar.gz", "tool-1.0-linux-i586.tar.gz"}, "tool",
       true, L::glibc, ""},
      {{"tool-1.0-linux-x32.tar.gz", "tool-1.0-linux-i586.tar.gz"}, "tool", false, L::glibc,
       "tool-1.0-linux-i586.tar.gz"},
      {{"tool-1.0-x86_64-unknown-linux-gnux32.tar.gz", "tool-1.0-x86_64.tar.gz"}, "tool", false, L::glibc,
       "tool-1.0-x86_64.tar.gz"},
      {{"tool-1.0-freebsd64.tar.gz", "tool_1.0_freebsd12_amd64.tar.gz", "tool-1.0-x86_64-solaris2.11.tar.gz",
        "tool-1.0-x86_64-DragonFlyBSD.tar.gz", "tool_1.0_plan9_amd64.tar.gz", "tool-1.0-x86_64-w64-mingw32.zip",
        "tool-1.0-x86_64-pc-cygwin.tar.gz", "tool-1.0-msys2-x86_64.zip", "tool-1.0-win7-x64.zip",
        "tool-1.0-win10-x64.zip", "tool-1.0-wasm32-wasi.tar.gz", "tool_1.0_js_wasm.tar.gz"},
       "tool", false, L::glibc, ""},
      {{"tool-1.0-aarch64-apple-ios.tar.gz", "tool_1.0_ios_arm64.zip", "tool-1.0-universal.tar.gz"}, "tool", true,
       L::glibc, ""},
      {{"tool-1.0-universal.tar.gz", "tool-1.0.tar.gz"}, "tool", false, L::glibc, "tool-1.0.tar.gz"},
      // The repository's name is no system word.
      {{"android-tools-1.0-linux-x86_64.tar.gz"}, "android-tools", false, L::glibc,
       "android-tools-1.0-linux-x86_64.tar.gz"},
      {{"wasm-pack-v0.13.1-aarch64-unknown-linux-musl.tar.gz", "wasm-pack-v0.13.1-x86_64-unknown-linux-musl.tar.gz",
        "wasm-pack-v0.13.1-x86_64-pc-windows-msvc.tar.gz"},
       "wasm-pack", false, L::glibc, "wasm-pack-v0.13.1-x86_64-unknown-linux-musl.tar.gz"},
      // Sources and images are no build: nothing downloadable rather than them.
      {{"helix-24.07-source.tar.xz", "helix-24.07-x86_64-linux.tar.xz"}, "helix", false, L::glibc,
       "helix-24.07-x86_64-linux.tar.xz"},
      {{"tool-1.0-src.tar.gz", "tool-1.0-x86_64.AppImage"}, "tool", false, L::glibc, ""},
      {{"k3s", "k3s-airgap-images-amd64.tar.gz", "k3s-airgap-images-amd64.tar.zst", "k3s-images.txt"}, "k3s", false,
       L::glibc, ""},
  };
  // The repository name goes in as the third argument, not through the resolver. The failure
  // message adds the processor and the C library, because rows sharing a listing also share its
  // first asset name.
  for (const Case& c : cases) {
    FakeGithub gh;
    gh.resolver.arm64 = c.arm64;
    gh.resolver.libc = c.libc;
    std::vector<json> assets;
    for (const char* name : c.assets) assets.push_back(named(name));
    const std::vector<std::string> want =
        std::string(c.picked).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.picked};
    EXPECT_EQ(names(select_release_asset(gh.resolver, assets, c.repo)), want)
        << c.assets.front() << (c.arm64 ? " arm64 " : " x86-64 ") << static_cast<int>(c.libc);
  }
}

// The resolver reads a repository's latest release with that repository's name.
TEST(SelectReleaseAsset, TheResolverPassesTheRepositoryName) {
  // Both asset names contain android, which is also a system word. The Linux build can be chosen
  // as in the table above only if the name android-tools gets from the gh: address to the
  // selection.
  FakeGithub gh;
  // The answer has to be registered before resolve asks for it. The address given below names no
  // tag, so the latest release is what gets requested.
  gh.fake->serve_json(
      "https://api.github.com/repos/nmeum/android-tools/releases/latest",
      json{{"tag_name", "1.0"},
           {"assets", json::array({named("android-tools-1.0.tar.xz"), named("android-tools-1.0-linux-x86_64.tar.gz")})}});
  Result<std::vector<ResolvedTarget>> r = gh.resolve("gh:nmeum/android-tools");
  // Ends the test with the error's text before *r is read from a failed result.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(names(*r), std::vector<std::string>{"android-tools-1.0-linux-x86_64.tar.gz"});
}

TEST(SelectReleaseAsset, PatternNarrowsTheCandidates) {
  FakeGithub gh;
  // A pattern without wildcards matches inside the name. It only narrows the field: scoring still
  // picks the x86-64 tarball among the musl builds.
  gh.resolver.asset_pattern = "musl";
  EXPECT_EQ(names(select_release_asset(gh.resolver, release_assets("bat"))),
            std::vector<std::string>{"bat-v0.24.0-x86_64-unknown-linux-musl.tar.gz"});

  // With a wildcard the pattern describes the whole ending. All-assets mode skips the scoring, so
  // packages for i686, arm64 and armhf come back too, in listing order.
  gh.resolver.asset_pattern = "*.deb";
  gh.resolver.all_assets = true;
  EXPECT_EQ(names(select_release_asset(gh.resolver, release_assets("bat"))),
            (std::vector<std::string>{"bat-musl_0.24.0_amd64.deb", "bat-musl_0.24.0_i686.deb", "bat_0.24.0_amd64.deb",
                                      "bat_0.24.0_arm64.deb", "bat_0.24.0_armhf.deb"}));
  // All-assets mode takes every candidate, whatever it scores.
  gh.resolver.all_assets = false;
  // The *.deb pattern is still set. It matches five assets, but none of them serves as a build,
  // and the selection does not return to the assets the pattern left out.
  EXPECT_TRUE(select_release_asset(gh.resolver, release_assets("bat")).empty());
}

TEST(SelectReleaseAsset, PatternMatchingNothingLeavesEveryAssetACandidate) {
  FakeGithub gh;
  // Taken before a pattern is set, as the baseline for the comparison below.
  const auto without = names(select_release_asset(gh.resolver, release_assets("gh")));
  gh.resolver.asset_pattern = "no-such-build";
  EXPECT_EQ(names(select_release_asset(gh.resolver, release_assets("gh"))), without);
  gh.resolver.all_assets = true;
  // The number is the size of the whole gh listing, so it has to change along with that fixture.
  EXPECT_EQ(select_release_asset(gh.resolver, release_assets("gh")).size(), 19u);
}

TEST(SelectReleaseAsset, NamelessAssetsNeverMatchAPatternAndScoreAsTheEmptyName) {
  FakeGithub gh;
  gh.resolver.all_assets = true;
  gh.resolver.asset_pattern = "";
  // One entry has a number for a name and another is an array rather than an object; neither may
  // stop the reading of the valid entry between them.
  const std::vector<json> assets{json{{"name", 7}, {"browser_download_url", "https://x/1"}}, named("tool.zip"),
                                 json::array()};
  EXPECT_EQ(names(select_release_asset(gh.resolver, assets)), std::vector<std::string>{"tool.zip"});
  gh.resolver.all_assets = false;
  // Removes the pattern altogether, so the nameless entries now reach the scoring, where they
  // still lose to tool.zip. That name mentions neither system nor processor, yet it can serve.
  gh.resolver.asset_pattern.reset();
  EXPECT_EQ(names(select_release_asset(gh.resolver, assets)), std::vector<std::string>{"tool.zip"});
}

// An empty list is a normal answer, not an error, whether the assets are scored or all taken.
TEST(SelectReleaseAsset, EmptyReleaseGivesNothingInBothModes) {
  FakeGithub gh;
  EXPECT_TRUE(select_release_asset(gh.resolver, {}).empty());
  gh.resolver.all_assets = true;
  EXPECT_TRUE(select_release_asset(gh.resolver, {}).empty());
}

TEST(SelectReleaseAsset, TargetCarriesTheAssetsFieldsAndTheGithubHeaders) {
  FakeGithub gh("ghp_selecttoken123");
  std::vector<ResolvedTarget> picked = select_release_asset(gh.resolver, release_assets("ripgrep"));
  ASSERT_EQ(picked.size(), 1u);
  const ResolvedTarget& t = picked[0];
  // The position is tied to the fixture's order, and the assertion on the name stops the test if
  // that order changes, before other fields are compared with the wrong asset. The asset is held
  // by value and so does not depend on the fixture document staying alive.
  const json asset = test::release_fixture("ripgrep")["assets"][14];
  ASSERT_EQ(asset["name"], "ripgrep-14.1.1-x86_64-unknown-linux-musl.tar.gz");
  EXPECT_EQ(t.url, "https://github.com/BurntSushi/ripgrep/releases/download/14.1.1/"
                   "ripgrep-14.1.1-x86_64-unknown-linux-musl.tar.gz");
  EXPECT_EQ(t.size, asset["size"].get<std::uint64_t>());
  EXPECT_EQ(t.digest, asset["digest"].get<std::string>());
  EXPECT_EQ(t.kind, TargetKind::Github);
  EXPECT_EQ(t.reserved, 255);
  // at throws when a header is missing, which fails the test; the absent Accept header is
  // therefore checked with count.
  EXPECT_EQ(t.headers.at("User-Agent"), "krv-accelerator/1.0.0");
  EXPECT_EQ(t.headers.at("Authorization"), "Bearer ghp_selecttoken123");
  EXPECT_EQ(t.headers.count("Accept"), 0u);
}

TEST(ReadReleaseAsset, TakesOnlyWellTypedMembers) {
  const HeaderTextMap headers{{"User-Agent", "krv-accelerator/1.0.0"}};
  // A size of -1 and a digest of blanks both count as absent. The missing URL becomes an empty
  // string instead, since url is not optional.
  ResolvedTarget bare = read_release_asset(json{{"name", "a.zip"}, {"size", -1}, {"digest", "   "}}, headers);
  EXPECT_EQ(bare.url, "");
  EXPECT_EQ(bare.filename, "a.zip");
  EXPECT_EQ(bare.size, std::nullopt);
  EXPECT_EQ(bare.digest, std::nullopt);
  EXPECT_EQ(bare.headers, headers);

  // A fractional size is dropped, not rounded. The digest loses the blanks and the newline around
  // it, but its sha256: prefix stays.
  ResolvedTarget spaced = read_release_asset(json{{"size", 1.5}, {"digest", "  sha256:ab12 \n"}}, headers);
  EXPECT_EQ(spaced.size, std::nullopt);
  EXPECT_EQ(spaced.filename, std::nullopt);
  EXPECT_EQ(spaced.digest, "sha256:ab12");

  // A JSON string in place of an object still gives a target, with its fields left empty, and does
  // not throw.
  ResolvedTarget not_object = read_release_asset(json("x"), headers);
  EXPECT_EQ(not_object.url, "");
  EXPECT_EQ(not_object.filename, std::nullopt);
}

// What follows the last slash or backslash is kept, so ../../.bashrc becomes .bashrc and cannot
// lead out of the download folder. Characters such as the colon and the asterisk then become
// underscores: a:b*.zip gives a_b_.zip.
TEST(ReadReleaseAsset, NameIsReducedToASafeLastComponent) {
  const HeaderTextMap headers;
  EXPECT_EQ(read_release_asset(json{{"name", "../../.bashrc"}}, headers).filename, ".bashrc");
  EXPECT_EQ(read_release_asset(json{{"name", "dir\\tool.exe"}}, headers).filename, "tool.exe");
  EXPECT_EQ(read_release_asset(json{{"name", "a:b*.zip"}}, headers).filename, "a_b_.zip");
  // The last component is "..", which names a folder and not a file, so a fixed name replaces it.
  EXPECT_EQ(read_release_asset(json{{"name", "x/.."}}, headers).filename, "download");
  // Nothing follows the slash, and an empty last component gives no name at all, unlike the ".."
  // case above.
  EXPECT_EQ(read_release_asset(json{{"name", "dir/"}}, headers).filename, std::nullopt);
}

}  // namespace
}  // namespace korvel
