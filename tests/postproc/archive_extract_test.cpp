// Zip and tar extraction from archives written by make_archive.py: the files,
// links and directories written, every refusal before anything is written, the
// compressed tar kinds, a corrupted CRC, extracting twice into one folder, names
// kept as stored, and an archive holding a member of its own name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_fixture.h"
#include "postproc/archive_extract.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::make_archive;
using test::read_file;
using test::TempDir;
using test::tree_of;
using test::write_file;

json file(const std::string& name, const std::string& data = "data") {
  // A member as make_archive.py takes it. Braces holding only pairs that start with a string
  // become a JSON object, not an array.
  return {{"name", name}, {"type", "file"}, {"data", data}};
}
json dir(const std::string& name) { return {{"name", name}, {"type", "dir"}}; }
// A hard link differs only in its type: pass "hardlink", and the target then names another member.
json link(const std::string& name, const std::string& target, const std::string& type = "symlink") {
  return {{"name", name}, {"type", type}, {"target", target}};
}

// Each test gets a fresh directory in which dest and outside are siblings, so a member that climbs
// out of dest with "../outside" would reach a real folder that can be inspected. The dest folder
// is not made here, which leaves its creation to the extraction.
class Extract : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "outside"); }
  fs::path dest() const { return dir_ / "dest"; }
  // The format doubles as the suffix that picks the reader, so "pax.tar" gives a.pax.tar, read as
  // a tar. A second call with the same format overwrites the first archive.
  fs::path archive(const std::string& format, const json& members) {
    const fs::path out = dir_ / ("a." + format);
    make_archive(out, format, members);
    return out;
  }
  // A 7z archive of the file members, made by the real 7zz.
  fs::path seven_zip_of(const json& members) {
    const fs::path src = dir_ / "src";
    // Files left from an earlier call would be packed along with the new ones.
    fs::remove_all(src);
    for (const json& m : members) {
      const fs::path p = src / m["name"].get<std::string>();
      fs::create_directories(p.parent_path());
      write_file(p, m["data"].get<std::string>());
    }
    const fs::path out = dir_ / "a.7z";
    // The "a" command of 7zz adds to an archive that exists, so an old one would keep its members.
    fs::remove(out);
    // Run inside src with "." as the input, so that the names are stored relative to it.
    auto made = SystemProcessRunner().run_process(CommandSpec{"/usr/bin/7zz", {"a", out.string(), "."}, {}, src.string()});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns one.
    EXPECT_TRUE(made.ok() && made->exit_code == 0);
    return out;
  }
  Result<ExtractOutcome> extract(const fs::path& a, bool del = false) { return extract_archive(a, dest(), del); }
  // Extraction reports its paths with links resolved, so expected ones start from here. It throws
  // while dest does not exist: call it only after an extraction or after making the folder.
  fs::path canon_dest() const { return fs::canonical(dest()); }
  TempDir dir_;
};

TEST_F(Extract, SuffixTableIgnoresAsciiCase) {
  struct Case {
    const char* name;
    ArchiveKind kind;
  };
  // The suffix must end the name, so a.zip.txt is no archive, and a bare .gz is none either
  // because nothing says that a tar is inside.
  const Case cases[] = {{"X.ZIP", ArchiveKind::Zip},         {"x.Tar", ArchiveKind::Tar},
                        {"x.TGZ", ArchiveKind::Tar},         {"a.tar.gz", ArchiveKind::Tar},
                        {"a.tar.xz", ArchiveKind::Tar},      {"a.txz", ArchiveKind::Tar},
                        {"a.tar.bz2", ArchiveKind::Tar},     {"a.tbz2", ArchiveKind::Tar},
                        {"a.TBZ", ArchiveKind::Tar},         {"a.tar.zst", ArchiveKind::Tar},
                        {"a.TZST", ArchiveKind::Tar},        {"a.tar.lz4", ArchiveKind::Tar},
                        {"a.dmg", ArchiveKind::DiskImage},   {"a.7z", ArchiveKind::SevenZip},
                        {"a.gz", ArchiveKind::None},         {"a.zip.txt", ArchiveKind::None}};
  for (const Case& c : cases) EXPECT_EQ(archive_kind_for(c.name), c.kind) << c.name;
}

TEST_F(Extract, EveryKindOfArchiveWritesItsMembers) {
  // One member of each common kind. Only the two regular files are expected in the list of files,
  // in archive order; the directory and the link appear in the tree alone.
  const json members = {dir("d/"), file("d/f.txt", "hello"), file("top", "t"), link("l", "d/f.txt")};
  for (const std::string format : {"zip", "tar", "tar.gz", "tar.xz", "tar.bz2", "tar.zst", "tar.lz4"}) {
    SCOPED_TRACE(format);
    // Every format starts without a destination, so what one wrote cannot stand in for what the
    // next failed to write.
    fs::remove_all(dest());
    auto r = extract(archive(format, members));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->extracted);
    EXPECT_EQ(r->files, (std::vector<fs::path>{canon_dest() / "d/f.txt", canon_dest() / "top"}));
    EXPECT_EQ(tree_of(dest()), (std::set<std::string>{"d/", "d/f.txt", "top", "l -> d/f.txt"}));
    EXPECT_EQ(read_file(dest() / "l"), "hello");
  }
}

// Names in several scripts, each written under the name it is stored with,
// never brought into a normal form: the composed and decomposed "café" and
// the Kelvin sign beside a K stay four files. The test process runs in the
// "C" locale, as korvel does.
TEST_F(Extract, NamesInAnyScriptAreWrittenAsStored) {
  const std::vector<std::string> names = {"caf\u00e9.txt", "cafe\u0301.txt", "\u212A.txt", "K.txt",
                                          "\u041f\u0440\u0438\u0432\u0435\u0442/\u0444\u0430\u0439\u043b.txt",
                                          "\u65e5\u672c\u8a9e.txt", "\U0001F600.txt"};
  const std::set<std::string> tree = {"caf\u00e9.txt", "cafe\u0301.txt", "\u212A.txt", "K.txt",
                                      "\u041f\u0440\u0438\u0432\u0435\u0442/",
                                      "\u041f\u0440\u0438\u0432\u0435\u0442/\u0444\u0430\u0439\u043b.txt",
                                      "\u65e5\u672c\u8a9e.txt", "\U0001F600.txt"};
  json members = json::array();
  // Each file holds its own name as its content, so two names that were swapped or merged show up
  // when they are read back.
  for (const std::string& n : names) members.push_back(file(n, n));
  for (const std::string format : {"zip", "pax.tar", "tar", "tar.gz", "7z"}) {
    SCOPED_TRACE(format);
    fs::remove_all(dest());
    const fs::path a = format == "7z" ? seven_zip_of(members) : archive(format, members);
    auto r = extract(a);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(tree_of(dest()), tree);
    for (const std::string& n : names) EXPECT_EQ(read_file(dest() / n), n);
    EXPECT_EQ(r->files.size(), names.size());
  }
}

// A zip name without the UTF-8 flag is code page 437, as Windows tools write
// it, unless it is UTF-8, as Info-ZIP's zip on Linux writes it (no flag, no
// Unicode Path field); with the flag it must be UTF-8.
TEST_F(Extract, ZipNamesAreReadByTheirFlagAndBytes) {
  // raw_name gives the stored bytes in hex, for names a JSON string could not carry. In the third,
  // a byte that is "/" in both readings splits the name into a folder and a file. The fourth and
  // fifth are valid UTF-8, so they are kept as such and not turned into code page 437 letters.
  const json names = {{{"raw_name", "4d816c6c65722e747874"}, {"data", "ue"}},   // M\x81ller.txt
                      {{"raw_name", "4d946c6c65722e747874"}, {"data", "oe"}},   // M\x94ller.txt
                      {{"raw_name", "c9e02fb3ab2e747874"}, {"data", "box"}},  // two letters, a dir, box and 1/2
                      {{"raw_name", "4cc3b66b6b652e747874"}, {"data", "utf8"}},  // L\u00f6kke.txt, unflagged
                      {{"raw_name", "6e61cc8a2e747874"}, {"data", "nfd"}},    // na\u030a.txt, unflagged
                      file("cafe\u0301.txt", "nfd")};                        // flagged by zipfile
  // Also behind a ZIP64 end record, which alone gives where the names are.
  for (const std::string format : {"zip", "zip64.zip"}) {
    SCOPED_TRACE(format);
    fs::remove_all(dest());
    auto r = extract(archive(format, names));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(tree_of(dest()), (std::set<std::string>{"M\u00fcller.txt", "M\u00f6ller.txt", "\u2554\u03b1/",
                                                      "\u2554\u03b1/\u2502\u00bd.txt", "L\u00f6kke.txt",
                                                      "na\u030a.txt", "cafe\u0301.txt"}));
    EXPECT_EQ(read_file(dest() / "M\u00fcller.txt"), "ue");
    EXPECT_EQ(read_file(dest() / "M\u00f6ller.txt"), "oe");
  }

  fs::remove_all(dest());
  // The same letter as above in yet another encoding: 0xFC is not valid UTF-8, and the flag rules
  // out falling back to code page 437. The valid member before it is not written either.
  json flagged = {file("first"), {{"raw_name", "4dfc6c6c65722e747874"}, {"utf8_flag", true}}};  // M\xfcller.txt
  auto bad = extract(archive("zip", flagged));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), OutcomeKind::VerificationFailed);
  EXPECT_EQ(bad.error().message(), "ZIP entry error: name marked as UTF-8 is not valid UTF-8: M\\xfcller.txt");
  EXPECT_TRUE(tree_of(dest()).empty());
}

// The archive extracted into its own folder, where its first member, of its
// own name, replaces it: the rest still comes from the archive as opened.
TEST_F(Extract, AMemberWithTheArchivesOwnNameDoesNotCutTheRunShort) {
  for (const std::string format : {"tar", "tar.gz", "zip"}) {
    SCOPED_TRACE(format);
    const fs::path folder = dir_ / ("own-" + format);
    fs::create_directories(folder);
    const std::string name = "self." + format;
    // The first member lands on the path of the open archive. The two after it can be read only if
    // that file is replaced by a new one and the reader keeps to the one it opened, instead of
    // writing into it or opening the path again.
    make_archive(folder / name, format, {file(name, "the member"), file("b.txt", "B"), link("l", "b.txt")});
    auto r = extract_archive(folder / name, folder, false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(read_file(folder / name), "the member");
    EXPECT_EQ(read_file(folder / "b.txt"), "B");
    EXPECT_EQ(fs::read_symlink(folder / "l"), "b.txt");
  }
}

TEST_F(Extract, TarHardLinkBecomesALinkToTheAbsolutePathInside) {
  // The hard link's target is a member name counted from the archive's root, so it is made
  // absolute. The symbolic link's target is relative to its own folder and stays as stored.
  auto r = extract(archive("tar", {file("a", "A"), link("b", "a", "hardlink"), link("sub/l", "../a")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(fs::read_symlink(dest() / "b"), canon_dest() / "a");
  EXPECT_EQ(fs::read_symlink(dest() / "sub/l"), "../a");
  // Neither link counts as a written file.
  EXPECT_EQ(r->files, std::vector<fs::path>{canon_dest() / "a"});
}

TEST_F(Extract, UnsafeArchivesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* label;
    const char* format;
    json members;
    const char* message;
  };
  // Nearly every case opens with a harmless "ok", whose absence afterwards shows that the whole
  // archive is checked before the first write. In the two-step cases "sub" points at the
  // destination itself, so "sub/.." is its parent: "sub/../x" reads like "x" as plain text, yet
  // resolves to a path beside the destination.
  const Case cases[] = {
      {"traversal last", "zip", {file("ok"), file("../x")}, "Path traversal in archive member is forbidden: ../x"},
      {"traversal tar", "tar.gz", {file("ok"), file("a/../../x")},
       "Path traversal in archive member is forbidden: a/../../x"},
      {"absolute", "tar", {file("ok"), file("/tmp/x")}, "Absolute path in archive is forbidden: /tmp/x"},
      {"drive letter", "zip", {file("ok"), file("C:x")}, "Absolute path in archive is forbidden: C:x"},
      {"symlink out", "zip", {file("ok"), link("sub/l", "../../outside")},
       "Symlink/hardlink escapes destination directory: sub/l -> ../../outside"},
      {"absolute symlink", "tar", {file("ok"), link("l", "/etc")},
       "Absolute link target in archive is forbidden: l -> /etc"},
      {"hard link out", "tar", {file("ok"), link("h", "../outside/f", "hardlink")},
       "Symlink/hardlink escapes destination directory: h -> ../outside/f"},
      {"empty symlink", "tar", {file("ok"), link("l", "")}, "Empty link target for l"},
      {"two-step escape", "tar", {link("evil", "sub/../../outside"), link("sub", "."), file("evil/x")},
       "Symlink/hardlink escapes destination directory: evil -> sub/../../outside"},
      {"two-step, lexically inside", "zip", {file("ok"), link("evil", "sub/../x"), link("sub", ".")},
       "Symlink/hardlink escapes destination directory: evil -> sub/../x"},
      {"fifo last", "tar", {file("ok"), {{"name", "p"}, {"type", "fifo"}}},
       "Special device/FIFO member forbidden in archive: p"},
      {"char device", "tar", {file("ok"), {{"name", "c"}, {"type", "chr"}}},
       "Special device/FIFO member forbidden in archive: c"},
      {"block device", "tar", {file("ok"), {{"name", "b"}, {"type", "blk"}}},
       "Special device/FIFO member forbidden in archive: b"},
      // Two different stored names landing on one path: the first would be lost.
      {"same path, other spelling", "zip", {file("ok"), file("x", "one"), file("./x", "two")},
       "Archive members x and ./x would be written to one path"},
      {"doubled separator", "tar", {file("ok"), file("d/x", "one"), file("d//x", "two")},
       "Archive members d/x and d//x would be written to one path"},
      {"a directory and a file", "tar", {file("ok"), dir("d/"), file("d", "file")},
       "Archive members d/ and d would be written to one path"},
      // Bytes that are no UTF-8 read as U+FFFD, so both names become one.
      {"names that are no UTF-8", "tar",
       {file("ok"), {{"raw_name", "4d816c6c65722e747874"}, {"data", "ue"}},
        {{"raw_name", "4d946c6c65722e747874"}, {"data", "oe"}}},
       "Archive members M\\x81ller.txt and M\\x94ller.txt would be written to one path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest());
    auto r = extract(archive(c.format, c.members));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed);
    // The whole text is compared, since it must name the member as stored and not the path worked
    // out from it.
    EXPECT_EQ(r.error().message(), c.message);
    // The streamed part is evaluated only when the check fails, so begin() is not dereferenced on
    // an empty set.
    EXPECT_TRUE(tree_of(dest()).empty()) << *tree_of(dest()).begin();
    EXPECT_TRUE(tree_of(dir_ / "outside").empty());
  }
}

TEST_F(Extract, AMemberUnderAnExistingLinkOutOfTheDestinationIsRefused) {
  fs::create_directories(dest());
  // The link was there before the archive and is no member of it. The name "out/x" looks harmless
  // by itself, so the refusal has to come from resolving what is on disk.
  fs::create_directory_symlink(dir_ / "outside", dest() / "out");
  // json::array is spelled out for a list of one: braces around a single json value may copy that
  // value instead of wrapping it, and the archive maker would get an object where it expects a
  // list.
  auto r = extract(archive("tar", json::array({file("out/x")})));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Archive member escapes destination directory: out/x");
  EXPECT_TRUE(tree_of(dir_ / "outside").empty());
}

TEST_F(Extract, ALinkThatALaterMemberTurnsOutwardsIsRemoved) {
  // "sub" already links inside, so "evil -> sub/../x" checks out in both
  // passes; then the archive points "sub" at the destination itself, and
  // "sub/.." would lead out of it.
  fs::create_directories(dest() / "real");
  fs::create_directory_symlink("real", dest() / "sub");
  for (const std::string format : {"tar", "zip"}) {
    SCOPED_TRACE(format);
    // Once "sub" is ".", evil resolves to a path beside the destination and must go, while "x ->
    // sub/ok" resolves to dest/ok and may stay.
    auto r = extract(archive(format, {link("evil", "sub/../x"), link("sub", "."), link("x", "sub/ok")}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Symlink/hardlink escapes destination directory: evil -> sub/../x");
    // The status of the link itself is asked for. A plain exists() follows the link, finds no
    // target and would report false even with the link still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "evil")));
    EXPECT_EQ(fs::read_symlink(dest() / "x"), "sub/ok");  // still inside: kept
    // The run left "sub" pointing at ".", so it is set back to "real"; otherwise the second format
    // would start from a different state and be refused earlier.
    fs::remove(dest() / "sub");
    fs::create_directory_symlink("real", dest() / "sub");
  }
}

TEST_F(Extract, ALinkEscapeOutranksAFailureLaterInTheSecondPass) {
  // A first run lays down "sub -> real", which makes evil look harmless when the second archive is
  // checked.
  ASSERT_TRUE(extract(archive("tar", {dir("real/"), link("sub", "real")})).ok());
  json second = {link("evil", "sub/../x"), link("sub", "."), file("bad", "corrupted-bytes")};
  // The bad checksum would end the run with an I/O error by itself. The escape found among the
  // links already written is reported instead.
  second[2]["bad_crc"] = true;
  auto r = extract(archive("zip", second));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed);
  EXPECT_EQ(r.error().message(), "Symlink/hardlink escapes destination directory: evil -> sub/../x");
  // evil is removed and "bad" is not left behind, but the new "sub" stays, since it points inside.
  EXPECT_EQ(tree_of(dest()), (std::set<std::string>{"real/", "sub -> ."}));
}

TEST_F(Extract, ALinkAnEarlierRunMadeThatThisRunTurnsOutwardsIsRemoved) {
  fs::create_directories(dest());
  fs::create_directory_symlink(dir_ / "outside", dest() / "big");  // the user's own, led out before
  ASSERT_TRUE(extract(archive("tar", {dir("real/"), link("sub", "real")})).ok());
  // At this point "sub" leads to real, so evil resolves to dest/x and the run succeeds.
  ASSERT_TRUE(extract(archive("zip", json::array({link("evil", "sub/../x")}))).ok());
  // This archive has no evil of its own, yet turning "sub" to "." makes the old one lead out.
  // Links already in the destination are therefore looked at again after the run, not just the
  // members' own.
  auto third = extract(archive("tar", json::array({link("sub", ".")})));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind(), OutcomeKind::VerificationFailed);
  EXPECT_EQ(third.error().message(), "Symlink/hardlink escapes destination directory: evil -> sub/../x");
  // "big" survives although it leads outside: it did so before the run, so this run did not turn
  // it.
  EXPECT_EQ(tree_of(dest()),
            (std::set<std::string>{"real/", "sub -> .", "big -> " + (dir_ / "outside").string()}));
}

TEST_F(Extract, AFileMemberLaterInTheArchiveMayReplaceALinkOfTheSameName) {
  // One stored name used twice is allowed and the later member wins, unlike two spellings that
  // land on one path, which are refused.
  auto r = extract(archive("tar", {link("x", "a"), file("x", "plain")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(read_file(dest() / "x"), "plain");
}

TEST_F(Extract, AZipMemberWithABadCrcIsNotLeftUnderItsName) {
  json members = {file("first", "1"), file("bad", "corrupted-bytes"), file("after", "2")};
  members[1]["bad_crc"] = true;
  auto bad = extract(archive("zip", members));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), OutcomeKind::Io);
  EXPECT_EQ(bad.error().text(), "I/O error: Invalid checksum");
  // The member before the bad one stays, the bad one leaves nothing under its name, and the one
  // after it is not reached.
  EXPECT_EQ(tree_of(dest()), std::set<std::string>{"first"});
}

TEST_F(Extract, ZipMembersOfMethodsOtherThanStoredAndDeflateAreRefused) {
  // Both accepted methods in one archive, so that the refusals below can only come from the
  // method.
  const json deflated = {file("a", "stored"), {{"name", "b"}, {"data", "packed"}, {"method", "deflate"}}};
  auto ok = extract(archive("zip", deflated));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(read_file(dest() / "b"), "packed");

  for (const std::string method : {"bzip2", "lzma"}) {
    SCOPED_TRACE(method);
    fs::remove_all(dest());
    // The first member could be extracted, but the method of each member is checked before
    // anything is written, so it is not.
    auto r = extract(archive("zip", {file("first"), {{"name", "packed.bin"}, {"data", "x"}, {"method", method}}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed);
    EXPECT_TRUE(r.error().message().starts_with("ZIP entry error: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("packed.bin"), std::string::npos) << r.error().message();
    EXPECT_TRUE(tree_of(dest()).empty());  // refused before anything is written
  }
}

TEST_F(Extract, ACorruptedGzipTrailerFailsTheRunBeforeAnythingIsWritten) {
  struct Case {
    const char* label;
    const char* suffix;
    std::size_t from_end;  // the trailer byte flipped: CRC-32 at 8, length at 4
  };
  // A gzip file ends in eight bytes, the CRC-32 and then the length, four each. Counted from the
  // end, 8 and 5 are the first and last byte of the CRC, and 4 and 1 those of the length, so both
  // edges of each field are covered.
  const Case cases[] = {{"crc", "tar.gz", 8}, {"length", "tar.gz", 4}, {"crc, tgz", "tgz", 5}, {"length, tgz", "tgz", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest());
    const fs::path made = archive("tar.gz", {file("a", "first member"), file("b", "second member")});
    std::string bytes = read_file(made);
    // Flipping one bit changes the byte whatever its value was, so the trailer is sure to be
    // wrong.
    bytes[bytes.size() - c.from_end] ^= 0x01;
    const fs::path a = dir_ / (std::string("corrupt.") + c.suffix);
    write_file(a, bytes);
    auto r = extract(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::Io);
    EXPECT_TRUE(r.error().text().starts_with("I/O error: ")) << r.error().text();
    // The damage sits behind all the data, so an empty tree means the stream was read to its end
    // before the first member was written.
    EXPECT_TRUE(tree_of(dest()).empty());
  }
}

TEST_F(Extract, ATarPermissionFieldThatIsNoNumberEndsTheRun) {
  // A tar header has 100 bytes for the name, so 120 letters force an extra header, and the mode
  // must be read from the member's own header after it.
  const std::string long_name(120, 'y');  // behind a GNU long-name or a pax header
  struct Case {
    const char* format;
    std::string name;
    const char* field;
    bool parses;
  };
  // Spaces around the digits and an empty field are accepted; a letter among the digits or after
  // them is not.
  const Case cases[] = {
      {"tar", "b", "06x4", false},          {"tar", long_name, "0644x", false},
      {"pax.tar", long_name, "rw-r--r", false}, {"tar", "b", " 644 ", true},
      {"pax.tar", long_name, "0000755", true},  {"tar", "b", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.field);
    fs::remove_all(dest());
    json bad = file(c.name, "second");
    bad["mode_field"] = c.field;
    // The odd member stands in the middle, so the run shows both what was written before it and
    // that nothing follows it.
    auto r = extract(archive(c.format, {file("a", "first"), bad, file("c", "third")}));
    if (c.parses) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->files.size(), 3u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::Io);
    EXPECT_NE(r.error().message().find(c.name), std::string::npos) << r.error().message();
    EXPECT_EQ(read_file(dest() / "a"), "first");  // written before it: stays
    EXPECT_FALSE(fs::exists(dest() / "c"));
  }
}

TEST_F(Extract, ReaderErrorsCarryNoLineEnd) {
  // libarchive ends this text with a line feed, which showed as a blank line.
  auto r = extract(archive("zip", {file("a", "1"), {{"name", "b"}, {"data", "hello"}, {"method", "deflate"},
                                                    {"wrong_size", true}}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OutcomeKind::Io);
  // The reader's own words must still be in the message; only the line end is taken off.
  EXPECT_NE(r.error().message().find("wrong size"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
  EXPECT_EQ(tree_of(dest()), std::set<std::string>{"a"});  // the member before it stays
}

TEST_F(Extract, ExtractingTwiceKeepsTheFirstExtractionsFiles) {
  // The dangling link and the link to a directory are the awkward ones on a second run: the first
  // does not exist for a call that follows links, and the second looks like a directory to it.
  const json members = {file("f", "content"), link("l", "f"), link("dangling", "nowhere"), dir("d/"),
                        link("dl", "d")};
  for (const std::string format : {"tar", "zip"}) {
    SCOPED_TRACE(format);
    fs::remove_all(dest());
    const fs::path a = archive(format, members);
    ASSERT_TRUE(extract(a).ok());
    auto again = extract(a);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(read_file(dest() / "f"), "content");
    // The same tree as after one run: no link was put inside d by going through dl.
    EXPECT_EQ(tree_of(dest()),
              (std::set<std::string>{"f", "l -> f", "dangling -> nowhere", "d/", "dl -> d"}));
  }
}

TEST_F(Extract, AFileMemberReplacesALinkAtItsNameInsteadOfWritingThroughIt) {
  fs::create_directories(dest());
  write_file(dir_ / "outside" / "victim", "keep");
  // Opening dest/f for writing would follow this link and overwrite the victim, which is why the
  // link has to be removed first.
  fs::create_symlink(dir_ / "outside" / "victim", dest() / "f");
  auto r = extract(archive("tar", json::array({file("f", "new")})));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(fs::is_symlink(dest() / "f"));
  EXPECT_EQ(read_file(dest() / "f"), "new");
  EXPECT_EQ(read_file(dir_ / "outside" / "victim"), "keep");
}

TEST_F(Extract, ALinkMemberReplacesAFileAtItsName) {
  fs::create_directories(dest());
  write_file(dest() / "l", "old file");
  write_file(dest() / "t", "target");
  auto r = extract(archive("zip", json::array({link("l", "t")})));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(fs::read_symlink(dest() / "l"), "t");
  // Only the name "l" was replaced; the file it now points to keeps its content.
  EXPECT_EQ(read_file(dest() / "t"), "target");
}

TEST_F(Extract, DuplicateNamesAreListedTwiceAndTheLastWins) {
  for (const std::string format : {"zip", "tar"}) {
    SCOPED_TRACE(format);
    fs::remove_all(dest());
    auto r = extract(archive(format, {file("x", "one"), file("x", "two")}));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The list has one entry per member and not per path, so a caller must expect repeats.
    EXPECT_EQ(r->files, (std::vector<fs::path>{canon_dest() / "x", canon_dest() / "x"}));
    EXPECT_EQ(read_file(dest() / "x"), "two");
  }
}

TEST_F(Extract, ADirectoryNamedTwiceLosesNothing) {
  // "d/" and "./d/" are two spellings of one path, which is refused for files; for two directories
  // nothing can be lost, so it is allowed.
  auto r = extract(archive("tar", {dir("d/"), dir("./d/"), file("d/f", "in")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(read_file(dest() / "d/f"), "in");
}

// No member is written under one of korvel's own forms, on any road: every
// segment of a name (a directory's too) that takes one has the dot opening
// the form made "_", links follow the members they name, each member written
// under a changed name is reported once, and names that only look alike stay.
TEST_F(Extract, MembersNeverTakeKorvelsOwnForms) {
  // Several members test where the form opens: in "f.bin.krv.json.krv-1f-abcdef" only the dot
  // before the last form changes and ".krv.json" stays. "inner.KRV.JSON" shows that letter case is
  // ignored but kept, and "backup.tmp-2024.tar" only resembles a form.
  const json members = {file("big.bin.krv.part", "part"),
                        file("big.bin.krv.json", "state"),
                        file("f.bin.krv.json.krv-1f-abcdef", "replacement"),
                        file("f.bin.krv.json.tmp-77-abcdefabcdef", "temporary"),
                        file(".krv_raw_notes.txt", "raw"),
                        dir("d.krv.part/"),
                        file("d.krv.part/inner.KRV.JSON", "inner"),
                        file("backup.tmp-2024.tar", "kept"),
                        link("l", "big.bin.krv.json"),
                        link("sub/l", "../d.krv.part/inner.KRV.JSON")};
  const std::set<std::string> tree = {"big.bin_krv.part", "big.bin_krv.json", "f.bin.krv.json_krv-1f-abcdef",
                                      "f.bin.krv.json_tmp-77-abcdefabcdef", "_krv_raw_notes.txt", "d_krv.part/",
                                      "d_krv.part/inner_KRV.JSON", "backup.tmp-2024.tar", "l -> big.bin_krv.json",
                                      "sub/", "sub/l -> ../d_krv.part/inner_KRV.JSON"};
  // A directory is reported under its stored name with the slash, but its written path has none.
  // The links are missing here because only their targets changed, not their own names.
  const std::vector<std::pair<std::string, std::string>> renamed = {
      {"big.bin.krv.part", "big.bin_krv.part"},
      {"big.bin.krv.json", "big.bin_krv.json"},
      {"f.bin.krv.json.krv-1f-abcdef", "f.bin.krv.json_krv-1f-abcdef"},
      {"f.bin.krv.json.tmp-77-abcdefabcdef", "f.bin.krv.json_tmp-77-abcdefabcdef"},
      {".krv_raw_notes.txt", "_krv_raw_notes.txt"},
      {"d.krv.part/", "d_krv.part"},
      {"d.krv.part/inner.KRV.JSON", "d_krv.part/inner_KRV.JSON"}};
  for (const std::string format : {"zip", "tar", "pax.tar", "tar.gz"}) {
    SCOPED_TRACE(format);
    fs::remove_all(dest());
    auto r = extract(archive(format, members));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(tree_of(dest()), tree);
    EXPECT_EQ(read_file(dest() / "big.bin_krv.part"), "part");
    // Reading through the links shows that their targets were rewritten along with the names; with
    // the stored targets both would dangle.
    EXPECT_EQ(read_file(dest() / "l"), "state");
    EXPECT_EQ(read_file(dest() / "sub/l"), "inner");
    std::vector<RenamedMember> expected;
    // Built inside the loop because canon_dest() needs the destination, which is removed before
    // each run.
    for (const auto& [member, written] : renamed) expected.push_back({member, canon_dest() / written});
    EXPECT_EQ(r->renamed, expected);
  }
  // A hard link names the member as it is written.
  fs::remove_all(dest());
  auto hard = extract(archive("tar", {file("a.krv.part", "A"), link("b", "a.krv.part", "hardlink")}));
  ASSERT_TRUE(hard.ok()) << hard.error().text();
  // The target is first changed to the written name and then made absolute, as for other hard
  // links.
  EXPECT_EQ(fs::read_symlink(dest() / "b"), canon_dest() / "a_krv.part");
  EXPECT_EQ(hard->renamed, (std::vector<RenamedMember>{{"a.krv.part", canon_dest() / "a_krv.part"}}));
}

// An empty file named as a tar archive, compressed or not, is no archive: it
// fails naming the file, and nothing is written. A tar of no members (its two
// zero blocks, or a whole record of them), and a compressed one, is an empty
// archive and extracts nothing.
TEST_F(Extract, AnEmptyFileIsNoTarArchive) {
  // The kind comes from the suffix alone, so the empty file gets as far as the tar reader, which
  // has to tell it from a tar of no members.
  for (const std::string name : {"e.tar", "e.tar.gz", "e.tgz", "e.tar.xz", "e.tar.bz2", "e.tar.zst"}) {
    SCOPED_TRACE(name);
    write_file(dir_ / name, "");
    auto r = extract(dir_ / name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed);
    EXPECT_EQ(r.error().message(),
              "tar entry error: \"" + fs::canonical(dir_ / name).string() + "\" is an empty file, not a tar archive");
    EXPECT_TRUE(tree_of(dest()).empty());
  }
  // 1024 bytes are the two zero blocks of 512 that end a tar, and 10240 are a usual record of
  // twenty blocks.
  for (const std::size_t zeros : {1024u, 10240u}) {
    write_file(dir_ / "z.tar", std::string(zeros, '\0'));
    auto r = extract(dir_ / "z.tar");
    ASSERT_TRUE(r.ok()) << zeros << ": " << r.error().text();
    EXPECT_TRUE(r->extracted);
    EXPECT_TRUE(r->files.empty());
  }
}

TEST_F(Extract, EmptyArchivesExtractNothing) {
  for (const std::string format : {"zip", "tar", "tar.gz"}) {
    SCOPED_TRACE(format);
    auto r = extract(archive(format, json::array()));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // An empty archive counts as extracted; false is kept for files that are no archive, as in the
    // next test.
    EXPECT_TRUE(r->extracted);
    EXPECT_TRUE(r->files.empty());
  }
}

TEST_F(Extract, FilesThatAreNoArchiveWeExtract) {
  write_file(dir_ / "notes.txt", "x");
  auto text = extract(dir_ / "notes.txt");
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(text->extracted);
  EXPECT_TRUE(fs::is_directory(dest()));  // created before the suffix is read

  fs::remove_all(dest());
  // A directory is turned away before its suffix matters, and before the destination is made,
  // which the text file above did cause.
  fs::create_directories(dir_ / "folder.zip");
  auto folder = extract(dir_ / "folder.zip");
  ASSERT_TRUE(folder.ok());
  EXPECT_FALSE(folder->extracted);
  EXPECT_FALSE(fs::exists(dest()));

  write_file(dir_ / "y.bin", "PK");
  fs::create_symlink(dir_ / "y.bin", dir_ / "x.zip");
  EXPECT_FALSE(extract(dir_ / "x.zip")->extracted);  // classed by the file it points to

  write_file(dir_ / "disk.dmg", "x");
  // A disk image has a kind of its own in the suffix table but is not unpacked here, so the answer
  // is the same as for no archive.
  EXPECT_FALSE(extract(dir_ / "disk.dmg")->extracted);
  write_file(dir_ / "plain.gz", "x");
  EXPECT_FALSE(extract(dir_ / "plain.gz")->extracted);

  // A file that is not there is an error and not merely "not extracted".
  auto missing = extract(dir_ / "missing.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), OutcomeKind::Io);

  // An empty destination is refused even for a file that would not be extracted anyway.
  auto empty_dest = extract_archive(dir_ / "notes.txt", "", false);
  ASSERT_FALSE(empty_dest.ok());
  EXPECT_EQ(empty_dest.error().kind(), OutcomeKind::Io);
}

// A zip whose end record claims a central directory far larger than the file
// (1 GiB in a file of a hundred-odd bytes), or one that starts past the end
// record, is refused at once, without reading or holding what it claims.
TEST_F(Extract, AZipClaimingMoreThanItsFileHoldsFailsAtOnce) {
  const std::string whole = read_file(archive("zip", json::array({file("a.txt", "hello")})));
  ASSERT_GE(whole.size(), 22u);
  // The end record is 22 bytes long when the archive has no comment, so it starts that far from
  // the end. The signature check below stops the test if that does not hold.
  const std::size_t end = whole.size() - 22;
  ASSERT_EQ(whole.substr(end, 4), "PK\x05\x06");
  // Returns a copy with one four-byte field of the end record overwritten, lowest byte first: 1 <<
  // 30 is stored as 00 00 00 40. The field is counted from the record's start, 12 for the
  // directory's size and 16 for its offset.
  const auto claiming = [&](std::size_t field, std::uint32_t value) {
    std::string bytes = whole;
    for (std::size_t i = 0; i < 4; ++i) bytes[end + field + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
  };
  const std::pair<std::string, std::string> cases[] = {
      {claiming(12, 1u << 30), "central directory of 1073741824 bytes"},  // its size
      {claiming(16, 0xFFFFFF00u), "at offset 4294967040"},                  // its place
  };
  for (const auto& [bytes, says] : cases) {
    write_file(dir_ / "claims.zip", bytes);
    const auto started = std::chrono::steady_clock::now();
    auto r = extract(dir_ / "claims.zip");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OutcomeKind::VerificationFailed);
    const std::string& message = r.error().message();
    EXPECT_TRUE(message.starts_with("Bad ZIP archive: the central directory of ")) << message;
    EXPECT_NE(message.find(says), std::string::npos) << message;
    EXPECT_NE(message.find("runs past the end of the archive"), std::string::npos) << message;
    // A generous bound for turning away a tiny file, but one that reading or filling a gibibyte
    // would be likely to miss.
    EXPECT_LT(took, std::chrono::milliseconds(500)) << message;
    EXPECT_TRUE(tree_of(dest()).empty());
  }
}

TEST_F(Extract, UnreadableArchivesAreVerificationFailures) {
  write_file(dir_ / "bad.zip", "this is no zip archive at all");
  auto zip = extract(dir_ / "bad.zip");
  ASSERT_FALSE(zip.ok());
  EXPECT_EQ(zip.error().kind(), OutcomeKind::VerificationFailed);
  EXPECT_TRUE(zip.error().message().starts_with("Bad ZIP archive: ")) << zip.error().message();

  // Local headers alone, the central directory cut off: no member is read
  // from them.
  const std::string whole = read_file(archive("zip", {file("a", "A"), file("b", "B")}));
  // The cut falls at the first central directory header, so the local headers and the data of both
  // members are still complete.
  write_file(dir_ / "headless.zip", whole.substr(0, whole.find("PK\x01\x02")));
  auto headless = extract(dir_ / "headless.zip");
  ASSERT_FALSE(headless.ok());
  EXPECT_EQ(headless.error().kind(), OutcomeKind::VerificationFailed);
  EXPECT_TRUE(headless.error().message().starts_with("Bad ZIP archive: ")) << headless.error().message();
  EXPECT_TRUE(tree_of(dest()).empty());

  // Longer than one block of 512 bytes, so there is a full header to reject and the file is not
  // taken for an empty one.
  write_file(dir_ / "bad.tar", std::string(600, 'x'));
  auto tar = extract(dir_ / "bad.tar");
  ASSERT_FALSE(tar.ok());
  EXPECT_EQ(tar.error().kind(), OutcomeKind::VerificationFailed);
  EXPECT_TRUE(tar.error().message().starts_with("tar entry error: ")) << tar.error().message();
}

TEST_F(Extract, TheArchiveIsDeletedOnlyAfterASuccessfulRunWhenAsked) {
  const fs::path good = archive("tar", json::array({file("a")}));
  ASSERT_TRUE(extract(good, true).ok());
  EXPECT_FALSE(fs::exists(good));

  // The second member climbs out, so the run is refused and the archive must survive: it is still
  // the user's only copy of what was not extracted.
  const fs::path bad = archive("zip", {file("a"), file("../b")});
  EXPECT_FALSE(extract(bad, true).ok());
  EXPECT_TRUE(fs::exists(bad));
}

}  // namespace
}  // namespace korvel
