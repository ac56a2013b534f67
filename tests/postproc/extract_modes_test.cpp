// The execute bits an archive stores, as real tar and zip tools write them:
// reported for the files written, never applied to them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "postproc/archive_extract.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Packs one small source tree with the system's tar and zip, extracts both archives, and compares
// the reported files and executables with the modes set beforehand. The tools run inside the
// source directory, so the member names stay relative. Both formats have to give the same answer.
TEST(ExtractModes, MembersStoredWithAnExecuteBitAreReported) {
  test::TempDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src / "bin");
  fs::create_directories(src / "completions");
  test::write_file(src / "bin" / "tool", "#!/bin/sh\necho tool\n");
  test::write_file(src / "completions" / "tool", "complete -F _tool tool\n");
  test::write_file(src / "group-only", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((src / "bin" / "tool").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((src / "completions" / "tool").c_str(), 0644), 0);
  // 0610 has an execute bit for the group only, so a test of the owner's bit alone would miss this
  // member.
  ASSERT_EQ(::chmod((src / "group-only").c_str(), 0610), 0);
  // The order is deliberately not alphabetical, so the expected list shows the archive's own
  // order. Two members share the file name "tool", which makes a match by bare name fail.
  const std::vector<std::string> members = {"completions/tool", "bin/tool", "group-only"};

  SystemProcessRunner runner;
  struct Tool {
    const char* archive;
    std::vector<std::string> args;  // before the member names
  };
  const Tool tools[] = {{"a.tar.gz", {"/usr/bin/tar", "-czf", (dir / "a.tar.gz").string()}},
                        {"a.zip", {"/usr/bin/zip", "-q", (dir / "a.zip").string()}}};
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.archive);
    // The first element is the program itself and is passed separately, so the arguments start at
    // the second.
    std::vector<std::string> args(t.args.begin() + 1, t.args.end());
    args.insert(args.end(), members.begin(), members.end());
    auto made = runner.run_process(CommandSpec{t.args.front(), args, {}, src.string()});
    ASSERT_TRUE(made.ok() && made->exit_code == 0);
    const fs::path dest = dir / (std::string("out-") + t.archive);
    Result<ExtractOutcome> r = extract_archive(dir / t.archive, dest, false);
    ASSERT_TRUE(r) << r.error().text();
    // canonical needs an existing path, so it can run only after the extraction has made the
    // directory.
    const fs::path root = fs::canonical(dest);
    EXPECT_EQ(r->files, (std::vector<fs::path>{root / "completions/tool", root / "bin/tool", root / "group-only"}));
    EXPECT_EQ(r->executables, (std::vector<fs::path>{root / "bin/tool", root / "group-only"}));
    struct stat st {};
    ASSERT_EQ(::stat((root / "bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);  // stored modes are not applied
  }
}

}  // namespace
}  // namespace korvel
