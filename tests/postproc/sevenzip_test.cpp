// 7z extraction: archives made by the real 7zz and extracted through it, and
// through a stand-in that makes every stored link as stored; tar content behind
// a .7z name; the listing checks (names, links, sizes against the room left)
// and failure paths with a fake tool that answers from files; a tool that
// writes a member past its listed size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "archive_fixture.h"
#include "core/text.h"
#include "postproc/archive_extract.h"
#include "postproc/sevenzip.h"
#include "postproc/staging_dir.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::dir_names;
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
  // The real tool without its own check of dangerous links (lax_7zz.sh).
  void lax_7zz() { fs::create_symlink(test::script_path("lax_7zz.sh"), dir_ / "bin" / "7zz"); }
  // A fake "7z": answers --help, prints listing.txt for "l" and exits with
  // list_status, logs an extraction (working directory and arguments) and
  // exits with x_status.
  void fake_7z(const std::string& listing, int list_status = 0, int x_status = 0) {
    const std::string d = dir_.path().string();
    write_file(dir_ / "listing.txt", listing);
    write_file(dir_ / "bin" / "7z",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  --help) exit 0 ;;\n"
               "  l) /bin/cat " + d + "/listing.txt; exit " + std::to_string(list_status) + " ;;\n"
               "  x) echo \"$PWD: $@\" >> " + d + "/extracted; echo chatter; exit " + std::to_string(x_status) + " ;;\n"
               "esac\n");
    fs::permissions(dir_ / "bin" / "7z", fs::perms::owner_all);
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Files (name, data) and symbolic links (name, target), kept as links (-snl).
  fs::path make_7z(const Pairs& files, const Pairs& links = {}, const std::string& name = "a.7z") {
    const fs::path src = dir_ / ("src-" + name);
    fs::create_directories(src);
    for (const auto& [member, data] : files) {
      fs::create_directories((src / member).parent_path());
      write_file(src / member, data);
    }
    for (const auto& [member, target] : links) fs::create_symlink(target, src / member);
    const fs::path out = dir_ / name;
    SystemProcessRunner runner;
    auto r = runner.run_process(CommandSpec{"/usr/bin/7zz", {"a", "-snl", out.string(), "."}, {}, src.string()});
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

// Every link under `dir` that leads to an existing place outside it.
std::set<std::string> links_leading_out(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    std::error_code ec;
    const fs::path rel = fs::canonical(it->path(), ec).lexically_relative(dir);
    if (!ec && (rel.empty() || *rel.begin() == "..")) out.insert(it->path().lexically_relative(dir).string());
  }
  return out;
}

TEST_F(SevenZip, LinksTheToolMakesThatLeadOutAreRemovedAndFailTheRun) {
  fs::create_directories(dir_ / "outside");
  write_file(dir_ / "outside" / "f", "keep");
  struct Case {
    const char* label;
    Pairs links;
    const char* message;
  };
  const Case cases[] = {
      {"root", {{"root", "/"}}, "Symlink/hardlink escapes destination directory: root -> /"},
      {"relative", {{"rel", "../outside"}}, "Symlink/hardlink escapes destination directory: rel -> ../outside"},
      {"chain", {{"sub", "."}, {"evil", "sub/../outside"}},
       "Symlink/hardlink escapes destination directory: evil -> sub/../outside"},
      {"hop", {{"hop", "out"}, {"out", "../outside"}}, "Symlink/hardlink escapes destination directory: hop -> out"},
  };
  enum class Tool { Real, Lax, LaxFailing };
  for (const Case& c : cases) {
    Pairs links = c.links;
    links.emplace_back("inner", "d/f.txt");
    const fs::path archive = make_7z({{"d/f.txt", "hello"}}, links, std::string(c.label) + ".7z");
    for (const Tool tool : {Tool::Real, Tool::Lax, Tool::LaxFailing}) {
      SCOPED_TRACE(std::string(c.label) + " tool " + std::to_string(static_cast<int>(tool)));
      fs::remove(dir_ / "bin" / "7zz");
      tool == Tool::Real ? real_7zz() : lax_7zz();
      ScopedEnv status("LAX_7ZZ_STATUS", tool == Tool::LaxFailing ? std::optional<std::string>("2") : std::nullopt);
      fs::remove_all(dest_);
      fs::create_directories(dest_);
      fs::create_directory_symlink(dir_ / "outside", dest_ / "big");  // the user's own
      auto r = extract_archive(archive, dest_, false);
      if (tool == Tool::Real) {
        // 7-Zip rewrote the link itself, or refused it and said so.
        if (!r.ok()) {
          EXPECT_TRUE(r.error().message().starts_with("7-Zip cannot extract ")) << r.error().text();
        }
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed);
        EXPECT_EQ(r.error().message(), c.message);
      }
      EXPECT_EQ(links_leading_out(dest_), std::set<std::string>{"big"});
      EXPECT_EQ(read_file(dest_ / "inner"), "hello");
      EXPECT_EQ(tree_of(dir_ / "outside"), std::set<std::string>{"f"});
    }
  }
}

// Another program at work in the destination while 7-Zip extracts (a link to
// /etc, a virtual environment's interpreter link): its links lead out, but
// the run did not make them, so they stay and the run succeeds; also when the
// archive replaces a file that stood there before.
TEST_F(SevenZip, LinksAnotherProgramMakesMeanwhileAreLeftAlone) {
  write_file(dir_ / "bin" / "7zz",
             "#!/bin/sh\n"
             "[ \"$1\" = x ] || exec /usr/bin/7zz \"$@\"\n"
             "/usr/bin/7zz \"$@\" || exit\n"
             "for a; do case $a in -o*) cd \"${a#-o}\" && out=1 || exit ;; esac; done; [ -n \"$out\" ] || exit 3\n"
             "/bin/ln -s /etc userlink && /bin/mkdir -p venv/bin && /bin/ln -s /usr/bin/python3 venv/bin/python\n");
  fs::permissions(dir_ / "bin" / "7zz", fs::perms::owner_all);
  const fs::path archive = make_7z({{"a.txt", "A"}, {"sub/b.txt", "B"}}, {{"inner", "a.txt"}});
  for (const bool replaces : {false, true}) {
    SCOPED_TRACE(replaces ? "a file replaced" : "a fresh destination");
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    if (replaces) write_file(dest_ / "a.txt", "old");
    auto r = extract_archive(archive, dest_, false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->extracted);
    EXPECT_EQ(read_file(dest_ / "a.txt"), "A");
    EXPECT_EQ(fs::read_symlink(dest_ / "userlink"), "/etc");
    EXPECT_EQ(fs::read_symlink(dest_ / "venv/bin/python"), "/usr/bin/python3");
    EXPECT_EQ(fs::read_symlink(dest_ / "inner"), "a.txt");
  }
}

// What 7-Zip prints repeats the archive's names: each line reaches our
// standard error with its control and bidirectional characters escaped.
TEST_F(SevenZip, TheToolsLinesAreEscaped) {
  const fs::path archive = dir_ / "x.7z";
  write_file(archive, "7z");
  write_file(dir_ / "bin" / "7z",
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "  --help) exit 0 ;;\n"
             "  l) echo 'Path = a'; exit 0 ;;\n"
             "  x) printf '> a\\033[2J\\342\\200\\256txt.exe\\r\\n'; printf 'E: \\342\\200\\250b\\033' >&2; exit 0 ;;\n"
             "esac\n");
  fs::permissions(dir_ / "bin" / "7z", fs::perms::owner_all);
  ::testing::internal::CaptureStderr();
  auto r = extract_7z(archive, dest_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(err.find("> a\\x1b[2J\\u{202e}txt.exe\n"), std::string::npos) << err;
  EXPECT_NE(err.find("E: \\u{2028}b\\x1b\n"), std::string::npos) << err;  // the last line, without its line feed
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

TEST_F(SevenZip, TarContentBehindA7zNameIsRefusedBeforeAnythingIsWritten) {
  real_7zz();
  using nlohmann::json;
  struct Case {
    json members;
    const char* message;
  };
  const Case cases[] = {
      {{{{"name", "ok"}}, {{"name", "sub/l"}, {"type", "symlink"}, {"target", "../../outside"}}},
       "Symlink/hardlink escapes destination directory: symlink -> ../../outside"},
      {{{{"name", "ok"}}, {{"name", "l"}, {"type", "symlink"}, {"target", "/etc"}}},
       "Absolute link target in archive is forbidden: symlink -> /etc"},
      {{{{"name", "ok"}}, {{"name", "h"}, {"type", "hardlink"}, {"target", "../outside/f"}}},
       "Symlink/hardlink escapes destination directory: symlink -> ../outside/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const fs::path archive = dir_ / "t.7z";
    test::make_archive(archive, "tar", c.members);
    auto r = extract_archive(archive, dest_, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(tree_of(dest_).empty()) << *tree_of(dest_).begin();
  }
}

TEST_F(SevenZip, ZipContentBehindA7zNameHasItsLinksCheckedAfterTheRun) {
  // 7-Zip lists no target for a zip member's link, so only the check after
  // the run can see it.
  const fs::path archive = dir_ / "z.7z";
  test::make_archive(archive, "zip",
                     {{{"name", "ok"}}, {{"name", "sub/l"}, {"type", "symlink"}, {"target", "../../outside"}}});
  fs::create_directories(dir_ / "outside");
  for (const bool lax : {false, true}) {
    SCOPED_TRACE(lax ? "stand-in" : "real tool");
    fs::remove(dir_ / "bin" / "7zz");
    lax ? lax_7zz() : real_7zz();
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = extract_archive(archive, dest_, false);
    if (lax) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "Symlink/hardlink escapes destination directory: sub/l -> ../../outside");
    }
    EXPECT_TRUE(links_leading_out(dest_).empty());
    EXPECT_TRUE(fs::exists(dest_ / "ok"));
  }
}

TEST_F(SevenZip, WildcardCharactersInNamesAreTakenLiterally) {
  real_7zz();
  const fs::path question = make_7z({{"q.txt", "Q"}}, {}, "a?.7z");
  const fs::path beside = make_7z({{"b.txt", "B"}}, {}, "ab.7z");
  auto r = extract_archive(question, dest_, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->extracted);
  EXPECT_EQ(r->files, std::vector<fs::path>{dest_ / "q.txt"});

  // 7-Zip reads a '*' in an output directory as the archive's name.
  auto star = extract_archive(beside, dir_ / "d*", false);
  ASSERT_TRUE(star.ok()) << star.error().text();
  EXPECT_TRUE(star->extracted);
  EXPECT_EQ(read_file(dir_ / "d*" / "b.txt"), "B");
  EXPECT_FALSE(fs::exists(dir_ / "dab"));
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
      {"Path = ./sub/l\nSymbolic Link = ../x\nHard Link = \n",
       "Symlink/hardlink escapes destination directory: symlink -> ../x"},
      {"Path = ./h\nSymbolic Link = \nHard Link = ../x\n",
       "Symlink/hardlink escapes destination directory: symlink -> ../x"},
      {"Path = ./l\nSymbolic Link = /etc\n", "Absolute link target in archive is forbidden: symlink -> /etc"},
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
  fake_7z("  Path = ../x\npath = ../y\nPath = \nSymLink = \nSymbolic Link = \nHard Link = \n"
          "symbolic Link = /etc\nPath = " + archive.string() + "\nPath = x.7z\n");
  auto r = extract_7z(archive, dest_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->extracted);
  // Where korvel runs, into the destination, the archive's name taken literally.
  EXPECT_EQ(read_file(dir_ / "extracted"),
            fs::current_path().string() + ": x -o" + dest_.string() + " -spd -y " + archive.string() + "\n");
}

// A failing listing or extraction is an error that says why, as far as the
// tool does: its first error line, else its exit status.
TEST_F(SevenZip, AFailingListingOrExtractionSaysWhy) {
  const fs::path archive = dir_ / "x.7z";
  write_file(archive, "7z");
  const std::string name = "\"" + archive.string() + "\"";
  fake_7z("", 2);
  auto listed = extract_7z(archive, dest_);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind(), OutcomeKind::Failure);
  EXPECT_EQ(listed.error().message(), "7-Zip cannot list " + name + ": exit status 2");
  EXPECT_FALSE(fs::exists(dir_ / "extracted"));
  fake_7z("Path = a\n", 0, 2);
  auto extracted = extract_7z(archive, dest_);
  ASSERT_FALSE(extracted.ok());
  EXPECT_EQ(extracted.error().message(), "7-Zip cannot extract " + name + ": exit status 2");
  EXPECT_TRUE(fs::exists(dir_ / "extracted"));
  fake_7z("ERROR: " + archive.string() + " : Can not open the file as archive\n", 2);
  EXPECT_EQ(extract_7z(archive, dest_).error().message(),
            "7-Zip cannot list " + name + ": " + archive.string() + " : Can not open the file as archive");
}

// 7-Zip writes the names stored: an archive holding members of korvel's own
// forms is extracted into a private directory and moved from there under the
// names as written, links following the members they name; each member so
// written is reported, directories already there take what lands in them,
// and nothing of the private directory is left.
TEST_F(SevenZip, MembersOfKorvelsOwnFormsAreWrittenUnderChangedNames) {
  lax_7zz();  // the real tool leaves out a link with ".." in its target
  const fs::path archive = make_7z({{"big.bin.krv.part", "part"},
                                    {"d.krv.json/inner.txt", "inner"},
                                    {".krv_raw_notes.txt", "raw"},
                                    {"sub/ok.txt", "ok"},
                                    {"backup.tmp-2024.tar", "kept"}},
                                   {{"l", "big.bin.krv.part"}, {"sub/up", "../d.krv.json/inner.txt"}});
  fs::create_directories(dest_ / "sub");
  write_file(dest_ / "sub" / "mine.txt", "the user's");
  auto r = extract_7z(archive, dest_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->extracted);
  EXPECT_EQ(tree_of(dest_), (std::set<std::string>{"big.bin_krv.part", "d_krv.json/", "d_krv.json/inner.txt",
                                                   "_krv_raw_notes.txt", "sub/", "sub/ok.txt", "sub/mine.txt",
                                                   "backup.tmp-2024.tar", "l -> big.bin_krv.part",
                                                   "sub/up -> ../d_krv.json/inner.txt"}));
  EXPECT_EQ(read_file(dest_ / "l"), "part");
  EXPECT_EQ(read_file(dest_ / "sub/up"), "inner");
  // In the archive's order: 7zz stores the directories first.
  EXPECT_EQ(r->renamed, (std::vector<RenamedMember>{{"d.krv.json", dest_ / "d_krv.json"},
                                                    {".krv_raw_notes.txt", dest_ / "_krv_raw_notes.txt"},
                                                    {"big.bin.krv.part", dest_ / "big.bin_krv.part"},
                                                    {"d.krv.json/inner.txt", dest_ / "d_krv.json/inner.txt"}}));
  EXPECT_EQ(r->files.size(), 8u);
}

// Changed names as on the zip and tar roads: each member so written is
// reported in the archive's order (7zz stores the directories first, then the
// files, each group by name), and two directories written as one merge, while
// a directory and a file written as one are refused.
TEST_F(SevenZip, ChangedNamesAreReportedInArchiveOrderAndDirectoriesMerge) {
  real_7zz();
  struct Case {
    const char* label;
    Pairs files;
    std::set<std::string> tree;                                  // when extracted
    std::vector<std::pair<std::string, std::string>> renamed;  // member, where written
    const char* refusal;                                         // else
  };
  const Case cases[] = {
      {"archive order",
       {{"a.krv.part", "a"}, {"d.krv.part/f", "f"}},
       {"a_krv.part", "d_krv.part/", "d_krv.part/f"},
       {{"d.krv.part", "d_krv.part"}, {"a.krv.part", "a_krv.part"}, {"d.krv.part/f", "d_krv.part/f"}},
       nullptr},
      {"two directories written as one",
       {{"d.krv.part/one", "1"}, {"d_krv.part/two", "2"}},
       {"d_krv.part/", "d_krv.part/one", "d_krv.part/two"},
       {{"d.krv.part", "d_krv.part"}, {"d.krv.part/one", "d_krv.part/one"}},
       nullptr},
      {"a directory and a file written as one",
       {{"d.krv.part/one", "1"}, {"d_krv.part", "2"}},
       {},
       {},
       "Archive members d.krv.part and d_krv.part would be written to one path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    const fs::path archive = make_7z(c.files, {}, std::string(c.label) + ".7z");
    auto r = extract_7z(archive, dest_);
    EXPECT_EQ(tree_of(dest_), c.tree);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<RenamedMember> expected;
    for (const auto& [member, written] : c.renamed) expected.push_back({member, dest_ / written});
    EXPECT_EQ(r->renamed, expected);
  }
}

// On the private directory's road too, a link that leads out once it stands
// in the destination is removed and fails the run, and a failing tool leaves
// nothing of the private directory.
TEST_F(SevenZip, ChangedNamesKeepEveryRule) {
  lax_7zz();
  const fs::path escaping = make_7z({{"a.krv.part", "a"}}, {{"out", "../../outside"}}, "escaping.7z");
  auto r = extract_7z(escaping, dest_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed);
  for (const std::string& name : dir_names(dest_)) EXPECT_FALSE(name.starts_with(".krv-extract-")) << name;
  EXPECT_FALSE(fs::is_symlink(dest_ / "out"));

  fs::remove(dir_ / "bin" / "7zz");
  real_7zz();
  // Two names written as one would lose one of them.
  auto one_path = extract_7z(make_7z({{"a.krv.part", "1"}, {"a_krv.part", "2"}}, {}, "one.7z"), dest_);
  ASSERT_FALSE(one_path.ok());
  EXPECT_EQ(one_path.error().message(), "Archive members a.krv.part and a_krv.part would be written to one path");
  EXPECT_EQ(dir_names(dest_), std::vector<std::string>{});

  std::string data;
  for (std::uint32_t x = 1; data.size() < 100000;) {
    x = x * 1103515245u + 12345u;
    data += static_cast<char>(x >> 24);
  }
  std::string whole = read_file(make_7z({{"b.krv.json", data}}, {}, "damaged.7z"));
  whole[1000] = static_cast<char>(whole[1000] ^ 0x55);  // in the member's data: the listing still reads
  write_file(dir_ / "damaged.7z", whole);
  auto damaged = extract_7z(fs::canonical(dir_ / "damaged.7z"), dest_);
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(damaged.error().message().starts_with("7-Zip cannot extract ")) << damaged.error().message();
  EXPECT_EQ(dir_names(dest_), std::vector<std::string>{});
}

// 7-Zip on this platform writes a backslash as a character of a member's
// name, never as a separator: an archive holding such a member extracts alike
// whether or not a member beside it is written under a changed name, and
// korvel's forms are judged on the name as written ("x.krv.part\y" takes
// none of them).
TEST_F(SevenZip, ABackslashIsACharacterOfTheNameOnEitherRoad) {
  real_7zz();
  struct Case {
    const char* label;
    Pairs files;
    std::set<std::string> tree;
    std::vector<std::pair<std::string, std::string>> renamed;  // member, where written
  };
  const Case cases[] = {
      {"m8", {{"a\\x.txt", "x"}}, {"a\\x.txt"}, {}},
      {"m9",
       {{"a\\x.txt", "x"}, {"big.bin.krv.part", "part"}},
       {"a\\x.txt", "big.bin_krv.part"},
       {{"big.bin.krv.part", "big.bin_krv.part"}}},
      {"a changed name after a backslash",
       {{"d\\big.bin.krv.part", "part"}, {"d/e.txt", "e"}},
       {"d/", "d/e.txt", "d\\big.bin_krv.part"},
       {{"d\\big.bin.krv.part", "d\\big.bin_krv.part"}}},
      {"a form a backslash goes on from",
       {{"x.krv.part\\y", "y"}, {"z.krv.json", "z"}},
       {"x.krv.part\\y", "z_krv.json"},
       {{"z.krv.json", "z_krv.json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = extract_7z(make_7z(c.files, {}, std::string(c.label) + ".7z"), dest_);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(tree_of(dest_), c.tree);
    std::vector<RenamedMember> expected;
    for (const auto& [member, written] : c.renamed) expected.push_back({member, dest_ / written});
    EXPECT_EQ(r->renamed, expected);
  }
  EXPECT_EQ(read_file(dest_ / "x.krv.part\\y"), "y");
}

// A move into the destination that cannot be made whole is not made at all:
// a directory standing at a member's name, a member bound for another file
// system mounted inside the destination, a link that leads out once it
// stands there. The destination is left as it was, a user's file at a
// changed name included, and nothing of the private directory stays.
TEST_F(SevenZip, AFailedMoveLeavesTheDestinationAsItWas) {
  struct Case {
    const char* label;
    bool lax;  // the stand-in that makes every stored link
    Pairs files;
    Pairs links;
    std::string dir_at_name;  // made in the destination beforehand
    bool mount;               // a small file system at "sub"
    OutcomeKind kind;
    std::string message;
  };
  const std::string into = " into " + dest_.string() + ": ";
  const Case cases[] = {
      {"a directory at a member's name", false,
       {{"a.txt", "A"}, {"big.bin.krv.part", "theirs"}, {"sub/b.txt", "B"}, {"z.txt", "Z"}}, {}, "z.txt", false,
       OutcomeKind::Io, "cannot extract member z.txt" + into + "Is a directory"},
      {"another file system inside", false,
       {{"a.txt", "A"}, {"big.bin.krv.part", "theirs"}, {"sub/b.txt", "B"}}, {}, "", true,
       OutcomeKind::Io, "cannot extract member sub/b.txt" + into + "Invalid cross-device link"},
      // "sub" stands in the destination as a link to it: "sub/l" lands at
      // its top, where "../f" leads out.
      {"a link that leads out once it stands there", true,
       {{"a.txt", "A"}, {"big.bin.krv.part", "theirs"}, {"sub/f", "F"}}, {{"sub/l", "../f"}}, "", false,
       OutcomeKind::VerificationFailed, "Symlink/hardlink escapes destination directory: sub/l -> ../f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    fs::remove(dir_ / "bin" / "7zz");
    c.lax ? lax_7zz() : real_7zz();
    write_file(dest_ / "big.bin_krv.part", "the user's");
    if (!c.dir_at_name.empty()) {
      fs::create_directories(dest_ / c.dir_at_name);
      write_file(dest_ / c.dir_at_name / "inside", "kept");
    }
    if (c.lax) fs::create_directory_symlink(".", dest_ / "sub");
    std::optional<test::SmallTmpfs> disk;
    if (c.mount) {
      disk.emplace(dest_ / "sub", 1 << 20);
      if (!disk->mounted()) continue;  // mounting takes privilege
    }
    const std::set<std::string> before = tree_of(dest_);
    auto r = extract_7z(make_7z(c.files, c.links, std::string(c.label) + ".7z"), dest_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(tree_of(dest_), before);
    EXPECT_EQ(read_file(dest_ / "big.bin_krv.part"), "the user's");
  }
}

// The private directory is held (an exclusive flock on it) for as long as its
// extraction runs. One that nothing holds was left by a run killed before it
// removed it: the next extraction into that destination removes it with all
// it holds, whatever process id its name carries (this very process's here),
// never following a link in it. One that a running extraction holds stays,
// and so does anything else of such a name: a link (and where it leads), a
// file, a name of another form.
TEST_F(SevenZip, TheNextExtractionRemovesAPrivateDirectoryNothingHolds) {
  real_7zz();
  fs::create_directories(dir_ / "outside");
  write_file(dir_ / "outside" / "f", "kept");
  const fs::path left = dest_ / (".krv-extract-" + std::to_string(::getpid()) + "-999999.tmp");
  fs::create_directories(left / "sub" / "deeper");
  write_file(left / "sub" / "deeper" / "big.bin", "partial");
  fs::create_symlink(dir_ / "outside" / "f", left / "link");
  fs::create_directory_symlink(dir_ / "outside", left / "sub" / "dirlink");
  fs::permissions(left / "sub", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directory_symlink(dir_ / "outside", dest_ / ".krv-extract-1-2.tmp");
  write_file(dest_ / ".krv-extract-3-4.tmp", "a file");
  fs::create_directories(dest_ / ".krv-extract-5-6.tmpx");
  std::optional<StagingDir> held;
  {
    auto made = StagingDir::make(dest_);
    ASSERT_TRUE(made.ok()) << made.error().text();
    held.emplace(std::move(*made));
  }
  const fs::path held_path = held->path();
  write_file(held_path / "being-written", "x");

  auto r = extract_archive(make_7z({{"a.txt", "A"}}), dest_, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
  EXPECT_EQ(read_file(held_path / "being-written"), "x");
  EXPECT_EQ(read_file(dir_ / "outside" / "f"), "kept");
  EXPECT_TRUE(fs::is_symlink(dest_ / ".krv-extract-1-2.tmp"));
  EXPECT_EQ(read_file(dest_ / ".krv-extract-3-4.tmp"), "a file");
  EXPECT_TRUE(fs::is_directory(dest_ / ".krv-extract-5-6.tmpx"));
  EXPECT_EQ(read_file(dest_ / "a.txt"), "A");
  held.reset();
  EXPECT_FALSE(fs::exists(held_path));
}

// A member whose name holds a backslash is watched at the file 7-Zip writes
// for it: written past its listed size, it ends the run and is removed.
TEST_F(SevenZip, AMemberNamedWithABackslashIsHeldToItsListedSize) {
  write_file(dir_ / "bin" / "7zz",
             "#!/bin/sh\n"
             "[ \"$1\" = x ] || exec /usr/bin/7zz \"$@\"\n"
             "/usr/bin/7zz \"$@\" >/dev/null || exit\n"
             "for a; do case $a in -o*) cd \"${a#-o}\" && out=1 || exit ;; esac; done; [ -n \"$out\" ] || exit 3\n"
             "printf more >> 'a\\b.txt'\n");
  fs::permissions(dir_ / "bin" / "7zz", fs::perms::owner_all);
  auto r = extract_archive(make_7z({{"a\\b.txt", "BB"}, {"c.txt", "C"}}), dest_, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "data of member a\\b.txt runs past its stated length of 2 bytes");
  EXPECT_EQ(tree_of(dest_), std::set<std::string>{"c.txt"});
}

// The real tool on damaged archives: what it says of them ("Cannot open the
// file as [7z] archive", "Unexpected end of archive") is kept in the error,
// without the lines that only repeat the archive's name.
TEST_F(SevenZip, ADamagedArchiveKeepsWhatTheToolSaysOfIt) {
  real_7zz();
  const std::string whole = read_file(make_7z({{"a.txt", std::string(5000, 'a')}, {"b.txt", "b"}}));
  const struct {
    std::string name, bytes;
    std::vector<std::string> said;
  } cases[] = {
      {"cut.7z", whole.substr(0, 40), {"Cannot open the file as [7z] archive", "Unexpected end of archive"}},
      {"junk.7z", std::string(100, 'j'), {"Cannot open the file as"}},
      {"empty.7z", "", {"Cannot open the file as archive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir_ / c.name;
    write_file(archive, c.bytes);
    auto r = extract_7z(fs::canonical(archive), dest_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
    const std::string& message = r.error().message();
    const std::string head = "7-Zip cannot list \"" + fs::canonical(archive).string() + "\": ";
    ASSERT_TRUE(message.starts_with(head)) << message;
    for (const std::string& said : c.said) EXPECT_NE(message.find(said), std::string::npos) << message;
    const std::string why = message.substr(head.size());
    EXPECT_EQ(why.find(fs::canonical(archive).string() + " : " + fs::canonical(archive).string()), std::string::npos)
        << message;
    EXPECT_EQ(why.find("ERROR"), std::string::npos) << message;
    EXPECT_LE(message.size(), head.size() + 1024) << message;
  }
}

// What the tool says is bounded: many error lines, and long ones, give at
// most 1 KiB of them, cut between characters.
TEST_F(SevenZip, TheToolsErrorLinesAreBounded) {
  const fs::path archive = dir_ / "x.7z";
  write_file(archive, "7z");
  std::string listing = "ERRORS:\n";
  for (int i = 0; i < 50; ++i) listing += "trouble " + std::to_string(i) + " " + std::string(300, 'x') + "\u00e9\n";
  fake_7z(listing, 2);
  auto r = extract_7z(archive, dest_);
  ASSERT_FALSE(r.ok());
  const std::string head = "7-Zip cannot list \"" + archive.string() + "\": ";
  const std::string& message = r.error().message();
  ASSERT_TRUE(message.starts_with(head)) << message;
  EXPECT_LE(message.size() - head.size(), 1024u);
  EXPECT_NE(message.find("trouble 0 "), std::string::npos);
  EXPECT_NE(message.find("; trouble 1 "), std::string::npos);
  EXPECT_EQ(message.find("trouble 9 "), std::string::npos);
  EXPECT_TRUE(is_valid_utf8(message));
}

// The real tool on archives it cannot extract for us: encrypted members or
// names (no password is ever given), and a link it refuses as dangerous.
TEST_F(SevenZip, WhatTheToolRefusesIsNamed) {
  real_7zz();
  auto encrypted = [&](const std::string& name, std::vector<std::string> switches) {
    fs::create_directories(dir_ / "plain");
    write_file(dir_ / "plain" / "a.txt", "secret");
    std::vector<std::string> args = {"a", "-pSecret"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.insert(args.end(), {(dir_ / name).string(), "a.txt"});
    SystemProcessRunner runner;
    auto made = runner.run_process(CommandSpec{"/usr/bin/7zz", args, {}, (dir_ / "plain").string()});
    EXPECT_TRUE(made.ok() && made->exit_code == 0);
    return fs::canonical(dir_ / name);
  };
  struct Case {
    fs::path archive;
    std::string why;
  };
  const Case cases[] = {
      {encrypted("members.7z", {}), "7-Zip cannot extract \"%\": its members are encrypted"},
      {encrypted("names.7z", {"-mhe=on"}), "7-Zip cannot list \"%\": its names are encrypted"},
      {make_7z({{"f.txt", "F"}}, {{"evil", "../../etc/passwd"}}, "link.7z"),
       "7-Zip cannot extract \"%\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive.string());
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = extract_archive(c.archive, dest_, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
    std::string why = c.why;
    why.replace(why.find('%'), 1, c.archive.string());
    EXPECT_TRUE(r.error().message().starts_with(why)) << r.error().message();
    if (c.archive.filename() == "link.7z") {
      EXPECT_NE(r.error().message().find("../../etc/passwd"), std::string::npos) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), why);
      EXPECT_TRUE(fs::is_empty(dest_));
    }
  }
}

// The listing's sizes are counted against the room left before the tool
// writes anything: a member larger than the disk, one whose name carries a
// second, smaller size line, an item listed with a size but no name (the
// tool would name its file itself) and an item listed without a size end the
// run unextracted.
TEST_F(SevenZip, TheListedSizesAreCheckedBeforeTheToolWrites) {
  const fs::path archive = dir_ / "x.7z";
  write_file(archive, "7z");
  const std::string too_big = "cannot extract member big.bin into " + dest_.string() +
                              ": it holds 1000000000000000000 bytes, and only ";
  struct Case {
    std::string listing;
    OutcomeKind kind;
    std::string message;  // its beginning
  };
  const Case cases[] = {
      {"Path = x.7z\nType = 7z\n\n----------\nPath = a.txt\nSize = 1\n\nPath = big.bin\nSize = 1000000000000000000\n",
       OutcomeKind::Io, too_big},
      {"----------\nPath = big.bin\nSize = 0\nSize = 1000000000000000000\n", OutcomeKind::Io, too_big},
      {"Path = x.7z\nType = bzip2\n\n----------\nSize = 5\nPacked Size = \n", OutcomeKind::VerificationFailed,
       "7-Zip lists an archive member without a name"},
      {"Path = x.7z\nType = zstd\n\n----------\nPath = x.tar\nSize = \nPacked Size = 9\n\nPath = y\nSize = 1\n",
       OutcomeKind::VerificationFailed, "7-Zip lists no size for archive member x.tar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    fake_7z(c.listing);
    auto r = extract_7z(archive, dest_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    EXPECT_FALSE(fs::exists(dir_ / "extracted"));
  }
}

// A member that 7-Zip writes past the size it listed ends the run and is
// removed, whether the tool then exits or goes on running (it is stopped);
// the other members stay. A longer file that stood at a listed path before
// the run and that the tool left alone is kept.
TEST_F(SevenZip, AMemberWrittenPastItsListedSizeEndsTheRunAndIsRemoved) {
  write_file(dir_ / "bin" / "7zz",
             "#!/bin/sh\n"
             "[ \"$1\" = x ] || exec /usr/bin/7zz \"$@\"\n"
             "[ -z \"$LEAVE_ALONE\" ] || exit 0\n"
             "/usr/bin/7zz \"$@\" >/dev/null || exit\n"
             "for a; do case $a in -o*) cd \"${a#-o}\" && out=1 || exit ;; esac; done; [ -n \"$out\" ] || exit 3\n"
             "printf more >> b.txt\n"
             "[ -z \"$GO_ON\" ] || exec /bin/sleep 120\n");
  fs::permissions(dir_ / "bin" / "7zz", fs::perms::owner_all);
  const fs::path archive = make_7z({{"a.txt", "A"}, {"b.txt", "BB"}});
  for (const char* how : {"exits", "goes on", "leaves alone"}) {
    SCOPED_TRACE(how);
    ScopedEnv go_on("GO_ON", how == std::string("goes on") ? std::optional<std::string>("1") : std::nullopt);
    ScopedEnv alone("LEAVE_ALONE", how == std::string("leaves alone") ? std::optional<std::string>("1") : std::nullopt);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    write_file(dest_ / "b.txt", "longer than listed");
    const auto start = std::chrono::steady_clock::now();
    auto r = extract_archive(archive, dest_, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    if (how == std::string("leaves alone")) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(read_file(dest_ / "b.txt"), "longer than listed");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::Io);
    EXPECT_EQ(r.error().message(), "data of member b.txt runs past its stated length of 2 bytes");
    EXPECT_FALSE(fs::exists(dest_ / "b.txt"));
    EXPECT_EQ(read_file(dest_ / "a.txt"), "A");
  }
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
