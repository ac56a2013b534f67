// The install command's road against a GitHub-shaped loopback API whose
// release asset is a .tar.gz built by the test.
#include <elf.h>
#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "package/release_install.h"
#include "package_fixture.h"
#include "platform/elf_identity.h"
#include "platform/elf_loading.h"
#include "platform/host_platform.h"
#include "support/recording_progress_sink.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

TEST(InstallTarget, OwnerSlashRepositoryBecomesAGithubReference) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"owner/tool", "gh:owner/tool"},
      {"  owner/tool \t", "gh:owner/tool"},
      {"GitHub:Owner/Tool", "GitHub:Owner/Tool"},
      {"gh:x/y", "gh:x/y"},
      {"https://example.invalid/o/t", "https://example.invalid/o/t"},
      {"owner/tool.js", "owner/tool.js"},
      {"owner/sub/tool", "owner/sub/tool"},
      {"/tool", "/tool"},
      {"owner/", "owner/"},
      {"   ", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_install_target(in), want) << in;
}

// Files an archive may hold under the tool's name: this machine's program
// built against a C library whose loader is not here, or naming as its loader
// a copy of the real one without execute bits or a data file, or cut to its
// ELF header, or cut short inside its segments, are no programs for it; nor
// is a script whose "#!" interpreter is not here or cannot be executed.
enum class Kind {
  text, script, native, foreign, sibling, absent_loader, unexecutable_loader, data_loader, header_only, cut_short,
  script_absent_interpreter, script_data_interpreter, script_loader, env_absent_program, env_program,
  env_split_program, env_split_option_value, env_unsplit_words
};

// A real program for this machine: the shell's own executable.
constexpr const char* kNativeProgram = "/bin/sh";

// The loader this machine's programs name.
std::string native_loader() {
  const std::optional<ElfLoading> loading = read_elf_loading(kNativeProgram);
  return loading && loading->interpreter ? *loading->interpreter : std::string("no loader");
}

// This machine's 32-bit sibling, and a program of it.
ElfIdentity sibling() { return sibling_identity(*own_elf_identity()).value_or(ElfIdentity{}); }
std::string sibling_program() { return exit_zero_program(sibling()).value_or("no sibling here"); }

// A loader this machine lacks: musl's for its processor, or a made-up one
// where musl is installed.
std::string absent_loader() {
  const std::string musl = std::string("/lib/ld-musl-") + (host_platform().arm64() ? "aarch64" : "x86_64") + ".so.1";
  return std::filesystem::exists(musl) ? "/lib/ld-krv-absent.so" : musl;
}

// The program's bytes with its PT_INTERP path replaced by `loader`, as a
// build against musl names it: in place when it fits there, else appended
// to the file with the segment pointed at it (the kernel reads the path from
// the file).
std::string with_interpreter(std::string bytes, const std::string& loader) {
  Elf64_Ehdr eh{};
  std::memcpy(&eh, bytes.data(), sizeof eh);
  for (std::size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    const std::size_t at = eh.e_phoff + i * sizeof ph;
    std::memcpy(&ph, bytes.data() + at, sizeof ph);
    if (ph.p_type != PT_INTERP) continue;
    std::string path = loader;
    if (loader.size() < ph.p_filesz) {
      path.resize(ph.p_filesz, '\0');
      bytes.replace(ph.p_offset, ph.p_filesz, path);
      return bytes;
    }
    path.push_back('\0');
    ph.p_offset = bytes.size();
    ph.p_filesz = ph.p_memsz = path.size();
    bytes += path;
    std::memcpy(bytes.data() + at, &ph, sizeof ph);
    return bytes;
  }
  ADD_FAILURE() << "no PT_INTERP in " << kNativeProgram;
  return bytes;
}

// Writes a file of the kind with or without execute bits.
void make_member(const std::filesystem::path& file, Kind kind, bool exec) {
  std::filesystem::create_directories(file.parent_path());
  switch (kind) {
    case Kind::text: test::write_file(file, "complete -F _tool tool\n"); break;
    case Kind::script: test::write_file(file, "#!/bin/sh\necho script\n"); break;
    case Kind::native: std::filesystem::copy_file(kNativeProgram, file); break;
    case Kind::foreign: {
      // The same program claiming another processor of its class and byte
      // order (e_machine at offset 18): AArch64, or RISC-V on AArch64.
      std::string bytes = test::read_file(kNativeProgram);
      const bool aarch64 = static_cast<unsigned char>(bytes[18]) == EM_AARCH64 && bytes[19] == 0;
      bytes[18] = static_cast<char>(aarch64 ? EM_RISCV : EM_AARCH64);
      bytes[19] = 0;
      test::write_file(file, bytes);
      break;
    }
    case Kind::sibling: test::write_file(file, sibling_program()); break;
    case Kind::absent_loader:
      test::write_file(file, with_interpreter(test::read_file(kNativeProgram), absent_loader()));
      break;
    case Kind::unexecutable_loader: {
      // A copy of this machine's loader beside the program, mode 0644.
      const std::filesystem::path copy = file.parent_path() / "loader-copy";
      std::filesystem::copy_file(native_loader(), copy, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::permissions(copy, std::filesystem::perms(0644));
      test::write_file(file, with_interpreter(test::read_file(kNativeProgram), copy.string()));
      break;
    }
    case Kind::data_loader:
      test::write_file(file, with_interpreter(test::read_file(kNativeProgram), "/etc/passwd"));
      break;
    case Kind::script_absent_interpreter: test::write_file(file, "#!/usr/bin/krv-absent-shell -e\necho script\n"); break;
    case Kind::script_data_interpreter: test::write_file(file, "#! /etc/passwd\necho script\n"); break;
    case Kind::script_loader: {
      // An executable shell script beside the program, named as its loader.
      const std::filesystem::path loader = file.parent_path() / "loader-script";
      test::write_file(loader, "#!/bin/sh\nexec \"$@\"\n");
      std::filesystem::permissions(loader, std::filesystem::perms(0755));
      test::write_file(file, with_interpreter(test::read_file(kNativeProgram), loader.string()));
      break;
    }
    case Kind::env_absent_program: test::write_file(file, "#!/usr/bin/env krv-absent-program\necho x\n"); break;
    case Kind::env_program: test::write_file(file, "#!/usr/bin/env sh\necho x\n"); break;
    case Kind::env_split_program: test::write_file(file, "#!/usr/bin/env -S LC_ALL=C sh -e\necho x\n"); break;
    case Kind::env_split_option_value:
      test::write_file(file, "#!/usr/bin/env -S -u KRV_UNSET -C / sh -e\necho x\n");
      break;
    case Kind::env_unsplit_words: test::write_file(file, "#!/usr/bin/env sh -e\necho x\n"); break;
    case Kind::header_only: test::write_file(file, test::read_file(kNativeProgram).substr(0, sizeof(Elf64_Ehdr))); break;
    case Kind::cut_short: test::write_file(file, test::read_file(kNativeProgram).substr(0, 4096)); break;
  }
  using std::filesystem::perms;
  std::filesystem::permissions(file, exec ? perms::owner_all | perms::group_read | perms::group_exec |
                                                perms::others_read | perms::others_exec
                                          : perms::owner_read | perms::owner_write | perms::group_read |
                                                perms::others_read);
}

// A program the kernel would start only to fail: an ELF whose loader is an
// executable script (126), a script whose env finds no program of the name
// it gives, or is given words it runs as one name (127). env that finds its
// program, also through -S, starts it.
TEST(InstallTarget, RefusesAProgramWhoseInterpreterCannotRunIt) {
  if (!std::filesystem::exists("/usr/bin/env")) GTEST_SKIP() << "no /usr/bin/env";
  const struct {
    Kind kind;
    bool picked;
  } cases[] = {
      {Kind::script_loader, false},   {Kind::env_absent_program, false}, {Kind::env_unsplit_words, false},
      {Kind::env_program, true},      {Kind::env_split_program, true},
      {Kind::env_split_option_value, true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    make_member(dir / "tool", c.kind, true);
    const std::optional<std::filesystem::path> want =
        c.picked ? std::optional<std::filesystem::path>(dir / "tool") : std::nullopt;
    EXPECT_EQ(pick_installed_binary({dir / "tool"}, "tool"), want) << static_cast<int>(c.kind);
  }
}

TEST(InstallTarget, PicksAProgramForThisMachineNamedGhOrAfterTheRepository) {
  struct Member {
    const char* path;
    Kind kind;
    bool exec;
  };
  struct Case {
    std::vector<Member> members;
    const char* repo;
    const char* picked;  // "" for none
  };
  const Case cases[] = {
      // Names: "gh" before the repository's name, compared exactly.
      {{{"tool", Kind::script, true}, {"bin/gh", Kind::script, true}}, "tool", "bin/gh"},
      {{{"README", Kind::text, false}, {"tool", Kind::script, true}}, "tool", "tool"},
      {{{"Tool", Kind::script, true}, {"tool.exe", Kind::script, true}}, "tool", ""},
      {{{"tool", Kind::script, true}}, "", ""},
      // A completion script or a text file named like the tool is never the tool.
      {{{"completions/bash/tool", Kind::text, false}, {"share/tool", Kind::text, false}, {"tool", Kind::native, true}},
       "tool", "tool"},
      {{{"completions/bash/tool", Kind::text, false}, {"share/tool", Kind::text, false}}, "tool", ""},
      {{{"share/tool", Kind::text, false}, {"bin/tool", Kind::script, true}}, "tool", "bin/tool"},
      // This machine's program first, whatever its mode and wherever it stands.
      {{{"completions/tool", Kind::script, true}, {"bin/tool", Kind::native, false}}, "tool", "bin/tool"},
      {{{"gh", Kind::script, true}, {"tool", Kind::native, true}}, "tool", "tool"},
      {{{"x/tool", Kind::foreign, true}, {"y/tool", Kind::native, false}}, "tool", "y/tool"},
      // Another processor's program never, whatever its mode; a script still by its execute bit.
      {{{"x/tool", Kind::foreign, false}}, "tool", ""},
      {{{"x/tool", Kind::foreign, true}}, "tool", ""},
      {{{"gh", Kind::foreign, true}, {"tool", Kind::script, true}}, "tool", "tool"},
      {{{"x/tool", Kind::foreign, true}, {"y/tool", Kind::native, true}}, "tool", "y/tool"},
      // Nor one whose loader is not here, or whose headers are not whole.
      {{{"tool", Kind::absent_loader, true}}, "tool", ""},
      {{{"tool", Kind::header_only, true}}, "tool", ""},
      {{{"tool", Kind::cut_short, true}}, "tool", ""},
      {{{"tool", Kind::unexecutable_loader, true}}, "tool", ""},
      {{{"tool", Kind::data_loader, true}}, "tool", ""},
      {{{"tool", Kind::script_absent_interpreter, true}}, "tool", ""},
      {{{"tool", Kind::script_data_interpreter, true}}, "tool", ""},
      {{{"gh", Kind::script_absent_interpreter, true}, {"x/tool", Kind::data_loader, true},
        {"y/tool", Kind::script, true}},
       "tool", "y/tool"},
      {{{"gh", Kind::absent_loader, true}, {"x/tool", Kind::cut_short, true}, {"y/tool", Kind::native, true}},
       "tool", "y/tool"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    std::vector<std::filesystem::path> files;
    for (const Member& m : c.members) {
      make_member(dir / m.path, m.kind, m.exec);
      files.push_back(dir / m.path);
    }
    const std::optional<std::filesystem::path> want =
        *c.picked ? std::optional<std::filesystem::path>(dir / c.picked) : std::nullopt;
    EXPECT_EQ(pick_installed_binary(files, c.repo), want) << c.members.front().path << " ... " << c.picked;
  }
  // The 32-bit sibling's program when, and only when, the kernel starts such programs.
  {
    test::TempDir dir;
    make_member(dir / "tool", Kind::sibling, true);
    const bool runs = kernel_runs(sibling());
    EXPECT_EQ(pick_installed_binary({dir / "tool"}, "tool"),
              runs ? std::optional<std::filesystem::path>(dir / "tool") : std::nullopt);
  }
  // The archive's stored execute bit does not make another processor's program one.
  {
    test::TempDir dir;
    make_member(dir / "tool", Kind::foreign, false);
    EXPECT_FALSE(pick_installed_binary({dir / "tool"}, "tool", {dir / "tool"}));
  }
  // Extraction applies no modes: the execute bit the archive stored counts.
  test::TempDir dir;
  make_member(dir / "share" / "tool", Kind::text, false);
  make_member(dir / "bin" / "tool", Kind::script, false);
  const std::vector<std::filesystem::path> files{dir / "share" / "tool", dir / "bin" / "tool"};
  EXPECT_EQ(pick_installed_binary(files, "tool", {dir / "bin" / "tool"}), dir / "bin" / "tool");
  EXPECT_FALSE(pick_installed_binary(files, "tool", {}));
  // A listed path that is no regular file, or is gone, is no candidate.
  std::filesystem::create_directories(dir / "x" / "tool");
  EXPECT_FALSE(pick_installed_binary({dir / "x" / "tool", dir / "y" / "tool"}, "tool", {dir / "y" / "tool"}));
}

TEST(InstallTarget, UnsuccessfulDownloadsAreReportedByTheirExitCode) {
  DownloadOutcome engine;
  const std::vector<std::pair<std::int32_t, OutcomeKind>> cases = {{130, OutcomeKind::Interrupted},
                                                                  {4, OutcomeKind::MissingDependency},
                                                                  {3, OutcomeKind::VerificationFailed},
                                                                  {2, OutcomeKind::Failure},
                                                                  {1, OutcomeKind::Failure}};
  for (const auto& [code, kind] : cases) {
    engine.exit_code = code;
    EXPECT_EQ(install_download_failure(engine, "http://h/a.tgz").kind(), kind) << code;
  }
  EXPECT_EQ(install_download_failure(engine, "http://h/a.tgz").message(), "download failed for http://h/a.tgz");
  engine.error = "stalled";
  EXPECT_EQ(install_download_failure(engine, "http://h/a.tgz").message(), "stalled");
}

// The engine's texts already carry their kind's words; the message says them once.
TEST(InstallTarget, EngineTextsKeepTheirKindWordsOnce) {
  struct Case {
    std::int32_t code;
    const char* engine_text;
    const char* line;
  };
  const Case cases[] = {
      {3, "verification failed: checksum mismatch: expected sha256:ab12",
       "verification failed: checksum mismatch: expected sha256:ab12"},
      {130, "interrupted: cancelled by user", "interrupted: cancelled by user"},
      {4, "missing dependency: no 7z", "missing dependency: no 7z"},
      {3, "checksum mismatch: expected sha256:ab12", "verification failed: checksum mismatch: expected sha256:ab12"},
      {1, "I/O error: disk full", "I/O error: disk full"},
  };
  for (const Case& c : cases) {
    DownloadOutcome engine;
    engine.exit_code = c.code;
    engine.error = c.engine_text;
    EXPECT_EQ(install_download_failure(engine, "http://h/a.tgz").text(), c.line);
  }
}

// A release of owner/mytool whose asset is the given file.
Json release_scenario(const std::filesystem::path& asset, const std::string& asset_name, const std::string& digest) {
  Json a = {{"name", asset_name}, {"browser_download_url", "{origin}/dl/" + asset_name}, {"size", 1}};
  if (!digest.empty()) a["digest"] = digest;
  return {{"routes",
           {{"/repos/owner/mytool/releases/latest", {{"json", {{"tag_name", "v1.0"}, {"assets", Json::array({a})}}}}},
            {"/dl/" + asset_name, {{"body_file", asset.string()}}}}}};
}

class ReleaseInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "tmp");
    std::filesystem::create_directories(dir / "pkg");
    test::write_file(dir / "pkg" / "mytool", "#!/bin/sh\necho hello from mytool\n");
    std::filesystem::permissions(dir / "pkg" / "mytool", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    test::write_file(dir / "pkg" / "README", "read me\n");
    SystemProcessRunner runner;
    auto tar = runner.run_process(
        {"tar", {"-czf", (dir / "asset.tar.gz").string(), "-C", (dir / "pkg").string(), "mytool", "README"}, {}, {}});
    ASSERT_TRUE(tar && tar->exit_code == 0);
    auto readme_only = runner.run_process(
        {"tar", {"-czf", (dir / "readme.tar.gz").string(), "-C", (dir / "pkg").string(), "README"}, {}, {}});
    ASSERT_TRUE(readme_only && readme_only->exit_code == 0);
  }

  std::string asset_name(const std::string& suffix) const {
    return std::string("mytool_1.0_linux_") + (host_platform().arm64() ? "arm64" : "x86_64") + suffix;
  }

  Result<std::filesystem::path> install(const Json& scenario, const std::string& target = "owner/mytool") {
    test::TestServer server(scenario);
    test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    InstallContext ctx;
    ctx.bin_dir = (dir / "bin").string();
    ctx.github_api_base = server.origin();
    ctx.sink_factory = [this](const std::string& title, std::optional<std::uint64_t>) {
      titles.push_back(title);
      return std::unique_ptr<ProgressSink>(std::make_unique<test::RecordingProgressSink>());
    };
    return test::drive_package_task(install_release_tool(target, std::move(ctx)));
  }

  test::TempDir dir;
  std::vector<std::string> titles;
};

TEST_F(ReleaseInstallTest, InstallsTheExecutableWithMode0755AndLeavesNoTemporaryDirectory) {
  const std::string name = asset_name(".tar.gz");
  const std::string digest = "sha256:" + test::sha256_text(test::read_file(dir / "asset.tar.gz"));
  test::write_file(dir / "bin" / "mytool", "old copy");  // an existing file is replaced
  Result<std::filesystem::path> installed = install(release_scenario(dir / "asset.tar.gz", name, digest));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, dir / "bin" / "mytool");
  struct stat st{};
  ASSERT_EQ(::stat(installed->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  SystemProcessRunner runner;
  auto ran = runner.run_process({installed->string(), {}, {}, {}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_text, "hello from mytool\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  EXPECT_EQ(titles, std::vector<std::string>{name});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "bin"), {}), 1);
}

TEST_F(ReleaseInstallTest, FailuresRemoveTheTemporaryDirectory) {
  const std::string name = asset_name(".tar.gz");
  // The digest does not match the bytes.
  Result<std::filesystem::path> r =
      install(release_scenario(dir / "asset.tar.gz", name, "sha256:" + std::string(64, '0')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed);
  EXPECT_EQ(r.error().text(), "verification failed: checksum mismatch: expected sha256:" + std::string(64, '0') +
                                  ", got sha256:" + test::sha256_text(test::read_file(dir / "asset.tar.gz")));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bin"));

  // A digest that is no checksum at all.
  r = install(release_scenario(dir / "asset.tar.gz", name, "md5:zz"));
  EXPECT_EQ(r.error(), Outcome::verification_failed("release asset digest is not a valid checksum: md5:zz"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));

  // No executable of the expected names: every extracted path is listed.
  r = install(release_scenario(dir / "readme.tar.gz", name, ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
  EXPECT_TRUE(r.error().message().starts_with("no installable binary in ")) << r.error().message();
  EXPECT_NE(r.error().message().find(" archive (expected gh or mytool); candidates: "), std::string::npos);
  EXPECT_TRUE(r.error().message().ends_with("/extracted/README")) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

// A release tarball that lists a completion script and a text file named like
// the tool before the program: the program is installed; without it nothing is.
TEST_F(ReleaseInstallTest, TheProgramIsInstalledNotAFileNamedLikeIt) {
  const std::filesystem::path tree = dir / "tree";
  make_member(tree / "completions" / "bash" / "mytool", Kind::text, false);
  make_member(tree / "share" / "mytool", Kind::text, false);
  make_member(tree / "bin" / "mytool", Kind::native, true);
  SystemProcessRunner runner;
  const auto pack = [&](const std::string& archive, std::vector<std::string> members) {
    std::vector<std::string> args{"-czf", (dir / archive).string(), "-C", tree.string()};
    args.insert(args.end(), members.begin(), members.end());
    auto tar = runner.run_process({"tar", args, {}, {}});
    ASSERT_TRUE(tar && tar->exit_code == 0);
  };
  pack("full.tar.gz", {"completions/bash/mytool", "share/mytool", "bin/mytool"});
  pack("no-program.tar.gz", {"completions/bash/mytool", "share/mytool"});
  const std::string name = asset_name(".tar.gz");

  Result<std::filesystem::path> installed = install(release_scenario(dir / "full.tar.gz", name, ""));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, dir / "bin" / "mytool");
  EXPECT_EQ(test::read_file(*installed), test::read_file(kNativeProgram));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));

  std::filesystem::remove(*installed);
  Result<std::filesystem::path> r = install(release_scenario(dir / "no-program.tar.gz", name, ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
  const std::string& message = r.error().message();
  EXPECT_TRUE(message.starts_with("no installable binary in ")) << message;
  EXPECT_NE(message.find(" archive (expected gh or mytool); candidates: "), std::string::npos) << message;
  EXPECT_NE(message.find("/extracted/completions/bash/mytool, "), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("/extracted/share/mytool")) << message;
  EXPECT_FALSE(std::filesystem::exists(dir / "bin" / "mytool"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

// A release whose only program is built for another processor installs
// nothing, execute bit and all; beside this machine's program, that one is
// installed, whichever the archive lists first.
TEST_F(ReleaseInstallTest, AnotherProcessorsProgramIsNeverInstalled) {
  const std::filesystem::path tree = dir / "tree";
  make_member(tree / "a" / "mytool", Kind::foreign, true);
  make_member(tree / "b" / "mytool", Kind::native, true);
  SystemProcessRunner runner;
  for (const auto& [archive, members] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"foreign.tar.gz", {"a/mytool"}}, {"both.tar.gz", {"a/mytool", "b/mytool"}}}) {
    std::vector<std::string> args{"-czf", (dir / archive).string(), "-C", tree.string()};
    args.insert(args.end(), members.begin(), members.end());
    auto tar = runner.run_process({"tar", args, {}, {}});
    ASSERT_TRUE(tar && tar->exit_code == 0);
  }
  const std::string name = asset_name(".tar.gz");

  Result<std::filesystem::path> r = install(release_scenario(dir / "foreign.tar.gz", name, ""));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("no installable binary in ")) << r.error().message();
  EXPECT_NE(r.error().message().find(" archive (expected gh or mytool); candidates: "), std::string::npos);
  EXPECT_TRUE(r.error().message().ends_with("/extracted/a/mytool")) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "bin" / "mytool"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));

  Result<std::filesystem::path> installed = install(release_scenario(dir / "both.tar.gz", name, ""));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(test::read_file(*installed), test::read_file(kNativeProgram));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

// A target whose path climbs with "." or ".." segments, however spelled,
// ends before any request.
TEST_F(ReleaseInstallTest, TargetsWithDotSegmentsAreRefusedBeforeAnyRequest) {
  const std::vector<std::string> refused = {"gh:script/tool/../../owner/mytool",
                                            "gh:owner/mytool/..",
                                            "gh:./owner/mytool",
                                            "github:owner/./mytool",
                                            "gh:../owner/mytool",
                                            "gh:owner/mytool/%2e%2E/%2E%2e/other/tool",
                                            "owner/.",
                                            "../mytool",
                                            "https://github.com/x/y/../../owner/mytool",
                                            "https://github.com/owner/mytool/releases/download/v1/%2e%2e/x.tgz",
                                            "gh:owner\\..\\mytool"};
  test::TestServer server(release_scenario(dir / "asset.tar.gz", asset_name(".tar.gz"), ""));
  for (const std::string& target : refused) {
    InstallContext ctx;
    ctx.bin_dir = (dir / "bin").string();
    ctx.github_api_base = server.origin();
    Result<std::filesystem::path> r = test::drive_package_task(install_release_tool(target, std::move(ctx)));
    ASSERT_FALSE(r) << target;
    std::string shown;  // the quoted form doubles a backslash
    for (const char c : target) shown += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(r.error().text(), "invalid install target: \"" + shown + "\"") << target;
    EXPECT_EQ(r.error().kind(), OutcomeKind::Usage) << target;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "bin"));
}

// Release assets holding a program for this processor that cannot start
// here (its loader is absent, has no execute bits or is a data file, it is an
// ELF header alone, it is cut short), or a script whose interpreter is absent
// or a data file, install nothing; each really fails to start. A copy of a
// working program of this machine installs and runs.
TEST_F(ReleaseInstallTest, OnlyAProgramThisMachineCanStartIsInstalled) {
  const std::string name = asset_name(".tar.gz");
  SystemProcessRunner runner;
  for (const Kind kind : {Kind::absent_loader, Kind::unexecutable_loader, Kind::data_loader, Kind::header_only,
                          Kind::cut_short, Kind::script_absent_interpreter, Kind::script_data_interpreter}) {
    const std::filesystem::path tree = dir / "unfit";
    std::filesystem::remove_all(tree);
    make_member(tree / "mytool", kind, true);
    const Result<CommandOutput> ran = runner.run_process({(tree / "mytool").string(), {}, {}, {}});
    EXPECT_TRUE(!ran || ran->exit_code != 0) << static_cast<int>(kind);
    auto tar = runner.run_process({"tar", {"-czf", (dir / "unfit.tar.gz").string(), "-C", tree.string(), "mytool"}, {}, {}});
    ASSERT_TRUE(tar && tar->exit_code == 0);
    Result<std::filesystem::path> r = install(release_scenario(dir / "unfit.tar.gz", name, ""));
    ASSERT_FALSE(r) << static_cast<int>(kind);
    EXPECT_TRUE(r.error().message().starts_with("no installable binary in ")) << r.error().message();
    EXPECT_NE(r.error().message().find(" archive (expected gh or mytool); candidates: "), std::string::npos);
    EXPECT_TRUE(r.error().message().ends_with("/extracted/mytool")) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir / "bin" / "mytool")) << static_cast<int>(kind);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  }

  const std::filesystem::path tree = dir / "fit";
  std::filesystem::create_directories(tree);
  std::filesystem::copy_file("/bin/true", tree / "mytool");
  auto tar = runner.run_process({"tar", {"-czf", (dir / "fit.tar.gz").string(), "-C", tree.string(), "mytool"}, {}, {}});
  ASSERT_TRUE(tar && tar->exit_code == 0);
  Result<std::filesystem::path> installed = install(release_scenario(dir / "fit.tar.gz", name, ""));
  ASSERT_TRUE(installed) << installed.error().text();
  auto ran = runner.run_process({installed->string(), {}, {}, {}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0);
}

TEST_F(ReleaseInstallTest, AnAssetThatIsNoReadableArchiveFailsAndIsRemoved) {
  const std::string name = asset_name(".tar.gz");
  Result<std::filesystem::path> r = install(release_scenario(dir / "pkg" / "mytool", name, ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed) << r.error().text();
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bin" / "mytool"));
}

}  // namespace
}  // namespace korvel
