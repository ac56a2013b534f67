/*
 * Checks the file operations against real files in a temporary directory made afresh for each
 * test. Atomic writes run under three durabilities and must replace the name without writing
 * through it or leaving a temporary. The other tests cover bounded reads, opening files that must
 * not be links or other kinds, cleaning up leftovers, moving an open file, and reading in pieces.
 * Most failures are checked twice, by the error returned and by what is left on disk. Two tests
 * share planted_entries(), a list of things that may sit at a name unexpectedly.
 */
#include "platform/file_ops.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Every durability replaces the same way; they differ only in the syncs.
class AtomicWrite : public ::testing::TestWithParam<Durability> {};

// The exact directory listing would show a temporary left under whatever name it was given. The
// single link shows that the new file is known by the target name only.
TEST_P(AtomicWrite, ReplacesTargetAndLeavesNoTemp) {
  TempDir dir;
  test::write_file(dir / "state.json", "old");
  Status st = write_file_atomically(dir / "state.json", "new bytes\n", temp_beside(dir / "state.json"), GetParam());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(test::read_file(dir / "state.json"), "new bytes\n");
  EXPECT_EQ(test::dir_names(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(fs::hard_link_count(dir / "state.json"), 1u);
}

// Empty contents must still produce a file, so a write of zero bytes may not be skipped.
TEST_P(AtomicWrite, CreatesMissingTarget) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomically(dir / "a", "", TempName{dir / "a.tmp-", ".x"}, GetParam()).ok());
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_EQ(test::read_file(dir / "a"), "");
}

// A hard link at the target is replaced as a name: the file it shares its
// bytes with keeps them.
TEST_P(AtomicWrite, AHardLinkAtTheTargetIsNotWrittenThrough) {
  TempDir dir;
  test::write_file(dir / "victim", "the user's own");
  fs::create_hard_link(dir / "victim", dir / "target");
  ASSERT_TRUE(write_file_atomically(dir / "target", "new", temp_beside(dir / "target"), GetParam()).ok());
  EXPECT_EQ(test::read_file(dir / "target"), "new");
  EXPECT_EQ(test::read_file(dir / "victim"), "the user's own");
  // The count falls from 2 to 1 because the rename took the name "target" away from the shared
  // file; writing in place would have kept both names and changed victim.
  EXPECT_EQ(fs::hard_link_count(dir / "victim"), 1u);
}

// The rename is the last step, so this failure comes after the temporary has been written and
// exercises its removal.
TEST_P(AtomicWrite, FailedRenameRemovesTempAndKeepsTarget) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file rename.
  fs::create_directories(dir / "target" / "inner");
  // The temporary lies in the directory that is listed below, so a forgotten one would be seen.
  Status st = write_file_atomically(dir / "target", "x", TempName{dir / "t.tmp-", ""}, GetParam());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), OutcomeKind::Io);
  // Only the start of the message is compared, because the system's reason follows the colon.
  EXPECT_TRUE(st.error().message().starts_with("cannot write " + (dir / "target").string() + ": "))
      << st.error().message();
  EXPECT_EQ(test::dir_names(dir.path()), std::vector<std::string>{"target"});
  EXPECT_TRUE(fs::is_directory(dir / "target" / "inner"));
}

// Runs each TEST_P above once for every durability listed. A new Durability value has to be added
// here to be covered.
INSTANTIATE_TEST_SUITE_P(Durabilities, AtomicWrite,
                         ::testing::Values(Durability::Flushed, Durability::Unflushed,
                                           Durability::FlushedWhenReplacing));

// The temporary cannot be created, so the write fails before the target comes into play and must
// not leave an empty one.
TEST(FileOps, TempInMissingDirectoryFailsAsIo) {
  TempDir dir;
  Status st = write_file_atomically(dir / "a", "x", TempName{dir / "no" / "a.tmp-", ""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), OutcomeKind::Io);
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(FileOps, ReadWholeFileKeepsBinaryBytes) {
  TempDir dir;
  // The explicit length is needed: without it the string would end at the NUL, after one byte. The
  // six bytes are a, NUL, b, 0xff, CR and LF, which a text conversion or a C string would damage.
  std::string bytes("a\0b\xff\r\n", 6);
  test::write_file(dir / "bin", bytes);
  auto got = read_whole_file(dir / "bin");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, bytes);
  auto missing = read_whole_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), OutcomeKind::Io);
  EXPECT_EQ(missing.error().io_error(), std::errc::no_such_file_or_directory);
}

// State files: a regular file up to the limit is read; a FIFO with no writer,
// a device, a directory or a longer file is refused at once, naming the path.
TEST(FileOps, ReadRegularFileRefusesOtherKindsAndLongFiles) {
  TempDir dir;
  test::write_file(dir / "ten", "0123456789");
  // Opening a FIFO for reading normally blocks until a writer appears, so an implementation that
  // waits would hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Read with the default link handling, which follows the link. The refusal therefore speaks of
  // the device behind it (not a regular file) and not of the link.
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directories(dir / "sub");
  // The limit is inclusive: the ten-byte file passes with a limit of 10 and is refused with 9.
  const struct {
    fs::path path;
    std::size_t limit;
    std::string failure;  // empty: the read succeeds
  } cases[] = {
      {dir / "ten", 10, ""},
      {dir / "ten", 9, (dir / "ten").string() + " is larger than 9 bytes"},
      {dir / "fifo", 10, (dir / "fifo").string() + " is not a regular file"},
      {dir / "zero", 10, (dir / "zero").string() + " is not a regular file"},
      {dir / "sub", 10, (dir / "sub").string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = read_regular_file(c.path, c.limit);
    if (c.failure.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, "0123456789");
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().text(), "I/O error: " + c.failure);
    EXPECT_TRUE(is_refused_file(got.error())) << c.path;
  }
  // A missing file is an ordinary I/O error and not a refusal, so callers can tell "nothing there"
  // from "something there that must not be used".
  auto missing = read_regular_file(dir / "missing", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().io_error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(is_refused_file(missing.error()));
}

// The source is shorter than the old destination, so leftover tail bytes would show up in the
// comparison. The three bytes before the braces are a UTF-8 byte order mark, which has to be
// copied like any other bytes.
TEST(FileOps, CopyFileBytesReplacesDestination) {
  TempDir dir;
  test::write_file(dir / "src", std::string("\xEF\xBB\xBF{}", 5));
  test::write_file(dir / "dst", "longer previous contents");
  ASSERT_TRUE(copy_file_bytes(dir / "src", dir / "dst").ok());
  EXPECT_EQ(test::read_file(dir / "dst"), std::string("\xEF\xBB\xBF{}", 5));
  // A missing source must fail without leaving an empty destination behind.
  EXPECT_FALSE(copy_file_bytes(dir / "missing", dir / "dst2").ok());
  EXPECT_FALSE(fs::exists(dir / "dst2"));
}

// What someone else may have put at the name of a file the program keeps.
struct Planted {
  std::string label;
  // Creates the entry at `at`. `victim` is an existing file for links to point to, whose contents
  // the tests compare afterwards.
  std::function<void(const fs::path& at, const fs::path& victim)> make;
  std::string refusal;  // after the path
};

// The link itself is the reason for refusal, whatever it points to: a link to a device is reported
// as a symbolic link, not as something other than a regular file.
std::vector<Planted> planted_entries() {
  return {
      {"link to a file", [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); },
       " is a symbolic link"},
      {"dangling link", [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim.string() + ".none", at); },
       " is a symbolic link"},
      {"link to a device", [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); },
       " is a symbolic link"},
      {"fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       " is not a regular file"},
      {"directory", [](const fs::path& at, const fs::path&) { fs::create_directories(at); },
       " is not a regular file"},
  };
}

// Every way of opening, checking, copying onto or replacing through a
// temporary refuses what is planted at the name, naming it, without waiting
// on a FIFO and without touching the planted entry or what a link points to.
TEST(FileOps, OwnFilesAreNeverOpenedThroughALinkOrAsAnotherKind) {
  // Brings each operation down to a Status, so that one loop can hold them all to the same error
  // text and the same untouched files. A new way to open an own file belongs in this table.
  const struct {
    std::string label;
    std::function<Status(const fs::path& name, const fs::path& dir)> use;
  } uses[] = {
      {"open for writing", [](const fs::path& name, const fs::path&) -> Status {
         // These flags make a followed link visible: O_TRUNC would empty the victim, and O_CREAT
         // would create the file a dangling link names.
         auto fd = open_own_file(name, O_WRONLY | O_CREAT | O_TRUNC);
         return fd ? Status() : Status(fd.error());
       }},
      {"open for reading and writing", [](const fs::path& name, const fs::path&) -> Status {
         auto fd = open_own_file(name, O_RDWR | O_CREAT);
         return fd ? Status() : Status(fd.error());
       }},
      {"read", [](const fs::path& name, const fs::path&) -> Status {
         auto text = read_regular_file(name, 100, Links::Refuse);
         return text ? Status() : Status(text.error());
       }},
      {"check", [](const fs::path& name, const fs::path&) { return check_own_file(name); }},
      {"copy onto", [](const fs::path& name, const fs::path& dir) { return copy_file_bytes(dir / "source", name); }},
      {"open to write again", [](const fs::path& name, const fs::path&) -> Status {
         auto fd = open_own_writable(name, Creation::NewOrExisting);
         return fd ? Status() : Status(fd.error());
       }},
  };
  for (const Planted& planted : planted_entries()) {
    for (const auto& use : uses) {
      SCOPED_TRACE(planted.label + ", " + use.label);
      // A fresh directory for every pair, so that damage done by one operation cannot affect the
      // next.
      TempDir dir;
      test::write_file(dir / "victim", "the user's own");
      test::write_file(dir / "source", "copied");
      test::write_file(dir / "target", "old");
      const fs::path name = dir / "own";
      planted.make(name, dir / "victim");
      // symlink_status looks at the entry itself without following it, so a dangling link still
      // has a type to compare after the call.
      const fs::file_type before = fs::symlink_status(name).type();
      Status st = use.use(name, dir.path());
      ASSERT_FALSE(st.ok());
      // The text is exact, for instance "I/O error: " then the path, then " is a symbolic link".
      EXPECT_EQ(st.error().text(), "I/O error: " + name.string() + planted.refusal);
      EXPECT_TRUE(is_refused_file(st.error()));
      EXPECT_EQ(fs::symlink_status(name).type(), before);
      EXPECT_EQ(test::read_file(dir / "victim"), "the user's own");
      EXPECT_EQ(test::read_file(dir / "target"), "old");
    }
  }
}

TEST(FileOps, OwnFilesOpenAndReadAsUsual) {
  TempDir dir;
  ASSERT_TRUE(check_own_file(dir / "f").ok());  // nothing there
  auto created = open_own_file(dir / "f", O_RDWR | O_CREAT);
  ASSERT_TRUE(created.ok()) << created.error().text();
  // O_NONBLOCK keeps an open from waiting on a FIFO, but it must not remain set on the descriptor
  // handed to the caller.
  EXPECT_EQ(::fcntl(created->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::write(created->get(), "abc", 3), 3);
  created->close();
  EXPECT_TRUE(check_own_file(dir / "f").ok());
  EXPECT_EQ(*read_regular_file(dir / "f", 3, Links::Refuse), "abc");
  // A link the user made to their own file is followed only when asked to.
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(*read_regular_file(dir / "link", 3), "abc");
  EXPECT_FALSE(read_regular_file(dir / "link", 3, Links::Refuse).ok());
}

// A file written into again must have one name: a hard link to a file of the
// user is refused and left as it is. A missing file is created new only when
// creation is allowed.
TEST(FileOps, FilesWrittenAgainHaveOneName) {
  TempDir dir;
  test::write_file(dir / "victim", "the user's own");
  fs::create_hard_link(dir / "victim", dir / "own");
  // Permission to create must make no difference here: the name exists, and its second link is the
  // reason for refusal in both modes.
  for (const Creation creation : {Creation::NewOrExisting, Creation::ExistingOnly}) {
    auto opened = open_own_writable(dir / "own", creation);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), "I/O error: " + (dir / "own").string() + " has more than one name");
    EXPECT_TRUE(is_refused_file(opened.error()));
  }
  // Still two names: the refusal did not break the link by putting a new file in its place.
  EXPECT_EQ(fs::hard_link_count(dir / "victim"), 2u);
  EXPECT_EQ(test::read_file(dir / "victim"), "the user's own");

  auto missing = open_own_writable(dir / "new", Creation::ExistingOnly);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().io_error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "new"));
  auto created = open_own_writable(dir / "new", Creation::NewOrExisting, 0600);
  ASSERT_TRUE(created.ok()) << created.error().text();
  // The created flag tells a file made by this call from one found there; the second opening below
  // must report false.
  EXPECT_TRUE(created->created);
  auto again = open_own_writable(dir / "new", Creation::ExistingOnly);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_FALSE(again->created);
}

TEST(FileOps, TemporariesAreNewUnderNamesNobodyForesees) {
  TempDir dir;
  auto first = create_temp_file(TempName{dir / "x-", ".tmp"});
  auto second = create_temp_file(TempName{dir / "x-", ".tmp"});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->path, second->path);
  const std::string name = first->path.filename().string();
  EXPECT_TRUE(name.starts_with("x-") && name.ends_with(".tmp")) << name;
  // Two characters of prefix, twelve generated ones and four of suffix, 18 in all.
  EXPECT_EQ(name.size(), 2u + 12u + 4u);
}

// The leftovers of a process that is gone go; those of a live one, and names
// of another form, stay.
TEST(FileOps, LeftoversOfGoneProcessesAreRemoved) {
  TempDir dir;
  // Carries this test's own process ID, which is certain to belong to a running process during the
  // cleanup.
  const std::string live = "f.tmp-" + std::to_string(::getpid()) + "-abc";
  // 4194305 lies above Linux's ceiling for process IDs, 4194304 (2^22), so no running process can
  // have it.
  for (const std::string& name : {std::string("f.tmp-4194305-abc"), live, std::string("f.tmp-x-abc"),
                                 std::string("f.tmp-4194305"), std::string("g.tmp-4194305-abc")}) {
    test::write_file(dir / name, "x");
  }
  // Removes only f.tmp-4194305-abc. Of the others, one belongs to a live process, one has no
  // number after the prefix, one lacks the '-' after its number, and one has another prefix.
  remove_leftovers_of_gone_processes(dir.path(), "f.tmp-", '-');
  std::vector<std::string> kept{"f.tmp-4194305", "f.tmp-x-abc", live, "g.tmp-4194305-abc"};
  // Where the live name sorts depends on the process ID of this run, so the expected list is
  // sorted here and not written in order.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(test::dir_names(dir.path()), kept);
}

// The move puts exactly the file open at the descriptor at the new name: a
// link at the destination is replaced (not what it points to), and whatever
// took the old name meanwhile is neither moved nor followed.
TEST(FileOps, MoveOpenFilePutsExactlyThatFileInPlace) {
  TempDir dir;
  test::write_file(dir / "victim", "the user's own");
  test::write_file(dir / "part", "downloaded");
  fs::create_symlink(dir / "victim", dir / "dest");
  // Opened before the move, as the descriptor and not the path decides which file is the right
  // one.
  UniqueFd fd(::open((dir / "part").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(move_open_file(fd.get(), dir / "part", dir / "dest", Placing::Replace).ok());
  // Checked without following links: had the link survived, its type would be symlink even though
  // reading through it might look right.
  EXPECT_EQ(fs::symlink_status(dir / "dest").type(), fs::file_type::regular);
  EXPECT_EQ(test::read_file(dir / "dest"), "downloaded");
  EXPECT_EQ(fs::hard_link_count(dir / "dest"), 1u);
  EXPECT_EQ(test::read_file(dir / "victim"), "the user's own");
  EXPECT_FALSE(fs::exists(dir / "part"));

  std::vector<Planted> swaps = planted_entries();
  // Looks like an ordinary regular file, so only comparing its identity with the open descriptor
  // can tell it from the file written. The refusal text is left empty because this test expects
  // one message for every swap.
  swaps.push_back({"hard link to another file",
                   [](const fs::path& at, const fs::path& victim) { fs::create_hard_link(victim, at); }, ""});
  swaps.push_back({"nothing", [](const fs::path&, const fs::path&) {}, ""});
  for (const Planted& swap : swaps) {
    for (const Placing placing : {Placing::Replace, Placing::KeepExisting}) {
      SCOPED_TRACE(swap.label);
      fs::remove_all(dir / "from");
      fs::remove_all(dir / "to");
      test::write_file(dir / "from", "downloaded");
      // The descriptor keeps the file alive after its name is removed on the next line, and
      // another entry then takes that name. The move must notice that the path and the descriptor
      // no longer agree.
      UniqueFd held(::open((dir / "from").c_str(), O_RDWR | O_CLOEXEC));
      fs::remove(dir / "from");
      swap.make(dir / "from", dir / "victim");
      Status st = move_open_file(held.get(), dir / "from", dir / "to", placing);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), "I/O error: " + (dir / "from").string() + " is no longer the file written");
      EXPECT_TRUE(is_refused_file(st.error()));
      // Looks at the entry itself, because a dangling link moved to the new name would count as
      // missing if it were followed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "to")));
    }
  }
  EXPECT_EQ(test::read_file(dir / "victim"), "the user's own");

  // Kept: a file at the new name is never replaced.
  fs::remove_all(dir / "from");
  test::write_file(dir / "from", "downloaded");
  test::write_file(dir / "to", "the user's own");
  UniqueFd kept(::open((dir / "from").c_str(), O_RDWR | O_CLOEXEC));
  // Here the source is the right file and only the destination is in the way, so the error is
  // file_exists and both files stay as they were.
  Status st = move_open_file(kept.get(), dir / "from", dir / "to", Placing::KeepExisting);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().io_error(), std::errc::file_exists);
  EXPECT_EQ(test::read_file(dir / "to"), "the user's own");
  EXPECT_EQ(test::read_file(dir / "from"), "downloaded");
}

TEST(FileOps, ReadInPiecesHandsOverEveryByteAndStopsWhenTold) {
  TempDir dir;
  const std::string bytes(200000, 'x');
  test::write_file(dir / "f", bytes);
  std::string got;
  std::size_t pieces = 0;
  ASSERT_TRUE(read_in_pieces(dir / "f", [&](std::string_view piece) -> Status {
                got.append(piece);
                ++pieces;
                return {};
              }).ok());
  EXPECT_EQ(got, bytes);
  // 200000 / 65536 is just over 3, so at least four pieces are needed; short reads may make it
  // more.
  EXPECT_GE(pieces, 4u);  // at most 64 KiB each
  // An endless device ends when the consumer says so, with its error.
  Status stopped = read_in_pieces("/dev/zero", [&](std::string_view) -> Status {
    return Outcome::usage("enough");
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), Outcome::usage("enough"));
  EXPECT_EQ(read_in_pieces(dir / "missing", [](std::string_view) -> Status { return {}; }).error().io_error(),
            std::errc::no_such_file_or_directory);
}

// Directories count too: on Linux, making a new or renamed entry durable takes an fsync of the
// directory that holds it.
TEST(FileOps, FsyncPathWorksOnFilesAndDirectories) {
  TempDir dir;
  test::write_file(dir / "f", "x");
  EXPECT_TRUE(fsync_path(dir / "f").ok());
  EXPECT_TRUE(fsync_path(dir.path()).ok());
  EXPECT_FALSE(fsync_path(dir / "missing").ok());
}

}  // namespace
}  // namespace korvel
