// 7z extraction: archives made by the real 7zz and extracted through it, and
// the listing checks and failure paths with a fake tool that answers from files.
#include <gtest/gtest.h>

#include <filesystem>

#include "archive_fixture.h"
#include "postproc/archive_extract.h"
#include "postproc/sevenzip.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::tree_of;
using test::write_file;

class SevenZip : public ::testing::Test {
 protected:
  SevenZip() : path_("PATH", (dir_.path() / "bin").string()) {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "dest");
    dest_ = fs::canonical(dir_ / "dest");
  }
  // The real tool under the second of the three names.
  void real_7zz() { fs::create_symlink("/usr/bin/7zz", dir_ / "bin" / "7zz"); }
  // A fake "7z": answers --help, prints listing.txt with the status in
  // list.status for "l", logs an extraction and exits with x.status.
  void fake_7z(const std::string& listing, int list_status = 0, int x_status = 0) {
    const std::string d = dir_.path().string();
    write_file(dir_ / "listing.txt", listing);
    write_file(dir_ / "bin" / "7z",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  --help) exit 0 ;;\n"
               "  l) /bin/cat " + d + "/listing.txt; exit " + std::to_string(list_status) + " ;;\n"
               "  x) echo \"$@\" >> " + d + "/extracted; echo chatter; exit " + std::to_string(x_status) + " ;;\n"
               "esac\n");
    fs::permissions(dir_ / "bin" / "7z", fs::perms::owner_all);
  }
  fs::path make_7z(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path src = dir_ / "src";
    for (const auto& [name, data] : files) {
      fs::create_directories((src / name).parent_path());
      write_file(src / name, data);
    }
    const fs::path out = dir_ / "a.7z";
    SystemProcessRunner runner;
    auto r = runner.run_process(CommandSpec{"/usr/bin/7zz", {"a", out.string(), "."}, {}, src.string()});
    EXPECT_TRUE(r.ok() && r->exit_code == 0);
    return fs::canonical(out);
  }
  TempDir dir_;
  ScopedEnv path_;
  fs::path dest_;
};

TEST_F(SevenZip, TheRealToolExtractsAndEveryFileIsListed) {
  real_7zz();
  const fs::path archive = make_7z({{"a.txt", "A"}, {"sub/b.txt", "B"}});
  write_file(dest_ / "before.txt", "already here");
  auto r = extract_archive(archive, dest_, true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->extracted);
  EXPECT_EQ(read_file(dest_ / "sub/b.txt"), "B");
  std::set<fs::path> listed(r->files.begin(), r->files.end());
  EXPECT_EQ(listed, (std::set<fs::path>{dest_ / "a.txt", dest_ / "sub/b.txt", dest_ / "before.txt"}));
  EXPECT_TRUE(fs::exists(archive));  // a 7z archive is never deleted
}

TEST_F(SevenZip, NoToolMeansNotExtracted) {
  const fs::path archive = dir_ / "x.7z";
  write_file(archive, "7z");
  auto r = extract_7z(archive, dest_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->extracted);
}

TEST_F(SevenZip, ListingRefusalsStopTheExtraction) {
  const fs::path archive = dir_ / "x.7z";
  write_file(archive, "7z");
  struct Case {
    std::string listing;
    const char* message;
  };
  const Case cases[] = {
      {"Path = " + archive.string() + "\nPath = x.7z\nPath = ok\nPath = ../x\n",
       "Path traversal in archive member is forbidden: ../x"},
      {"Path = sub/l\nSymLink = ../x\n", "Symlink/hardlink escapes destination directory: symlink -> ../x"},
      {"Path = l\nSymLink = /etc\n", "Absolute link target in archive is forbidden: symlink -> /etc"},
      {"Path = /abs\r\n", "Absolute path in archive is forbidden: /abs"},
  };
  for (const Case& c : cases) {
    fake_7z(c.listing);
    auto r = extract_7z(archive, dest_);
    ASSERT_FALSE(r.ok()) << c.listing;
    EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(fs::exists(dir_ / "extracted"));
  }
}

TEST_F(SevenZip, LinesThatOnlyLookLikeMembersAreIgnored) {
  const fs::path archive = dir_ / "x.7z";
  write_file(archive, "7z");
  fake_7z("  Path = ../x\npath = ../y\nPath = \nSymLink = \nPath = " + archive.string() + "\nPath = x.7z\n");
  auto r = extract_7z(archive, dest_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->extracted);
  EXPECT_EQ(read_file(dir_ / "extracted"), "x -o" + dest_.string() + " -y " + archive.string() + "\n");
}

TEST_F(SevenZip, FailingListingOrExtractionIsNotExtracted) {
  const fs::path archive = dir_ / "x.7z";
  write_file(archive, "7z");
  fake_7z("", 2);
  EXPECT_FALSE(extract_7z(archive, dest_)->extracted);
  EXPECT_FALSE(fs::exists(dir_ / "extracted"));
  fake_7z("Path = a\n", 0, 2);
  EXPECT_FALSE(extract_7z(archive, dest_)->extracted);
  EXPECT_TRUE(fs::exists(dir_ / "extracted"));
}

TEST_F(SevenZip, TheWalkListsDanglingLinksAndWalksEachDirectoryOnce) {
  fs::create_directories(dest_ / "sub");
  write_file(dest_ / "sub" / "f", "x");
  fs::create_symlink(dest_ / "nowhere", dest_ / "dangling");
  fs::create_directory_symlink(dest_, dest_ / "sub" / "loop");
  std::vector<fs::path> files;
  ASSERT_TRUE(collect_extracted_files(dest_, files).ok());
  std::set<fs::path> listed(files.begin(), files.end());
  EXPECT_EQ(listed, (std::set<fs::path>{dest_ / "sub" / "f", dest_ / "dangling"}));
  EXPECT_EQ(files.size(), 2u);
}

}  // namespace
}  // namespace korvel
