// Checkpoint persistence and the final move, with each file operation failing
// in turn through a fault-injecting file layer.
#include "engine/finalize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "engine/request.h"
#include "engine/resume_seal.h"
#include "engine/state.h"
#include "platform/file_ops.h"
#include "support/faulty_files.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::FailingFile;
using test::FaultyFiles;

class FinalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dest = dir / "file.iso";
    part = part_file_path(dest);
    state_path = resume_state_path(dest);
    test::write_file(part, "payload");
    state.url = state.final_url = "http://127.0.0.1/file.iso";
    state.dest = dest;
    state.size = 7;
    state.segments = {{0, 3, 7}};
    state = with_seal(state);  // as written: korvel's seal with it
    ASSERT_TRUE(write_resume_state(state, state_path));
    hold_part();
  }

  // The part file as the transfer holds it: open from set-up to the move.
  void hold_part() {
    held = UniqueFd(::open(part.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
  }

  FinalizeJob job(bool with_state = true, Placing placing = Placing::Replace) {
    return {part, dest, state_path, {{0, 7, 7}},
            with_state ? std::optional<ResumeState>(state) : std::nullopt, held.get(), placing, {}, 0};
  }

  std::string no_longer_written() const {
    return "I/O error: " + part.string() + " is no longer the file written";
  }

  test::TempDir dir;
  fs::path dest, part, state_path;
  ResumeState state;
  FaultyFiles files;
  UniqueFd held;
};

TEST_F(FinalizeTest, MovesThePartFileAndRemovesTheState) {
  auto written = finalize_download(job(), files);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, dest);
  EXPECT_EQ(test::read_file(dest), "payload");
  EXPECT_EQ(fs::hard_link_count(dest), 1u);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(state_path));
  EXPECT_EQ(files.writes, 0);  // a state that is removed next is not written first
  EXPECT_EQ(files.syncs, 0);   // nor is the part file flushed for it
}

TEST_F(FinalizeTest, ExistingDestinationIsReplaced) {
  test::write_file(dest, "old content that is longer");
  ASSERT_TRUE(finalize_download(job(), files));
  EXPECT_EQ(test::read_file(dest), "payload");
}

// Whatever takes the part file's name after set-up (a link to a file of the
// user, a hard link to one, a FIFO, nothing) is neither read nor moved: the
// move fails naming the part file, the destination stays as it was, the other
// file keeps its bytes and no state claims the bytes of a file not written.
TEST_F(FinalizeTest, APartFileNoLongerAtItsNameIsNotMoved) {
  const fs::path victim = dir / "victim.txt";
  const struct {
    const char* label;
    std::function<void()> swap;
  } cases[] = {
      {"symbolic link", [&] { fs::create_symlink(victim, part); }},
      {"hard link", [&] { fs::create_hard_link(victim, part); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", part); }},
      {"nothing", [] {}},
  };
  for (const auto& c : cases) {
    for (const bool with_state : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (with_state ? ", with a state" : ", without a state"));
      test::write_file(victim, "the user's own");
      test::write_file(dest, "old");
      fs::remove(part);
      test::write_file(part, "payload");
      hold_part();
      fs::remove(part);
      c.swap();
      auto st = finalize_download(job(with_state), files);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), no_longer_written());
      EXPECT_EQ(test::read_file(dest), "old");
      EXPECT_EQ(fs::hard_link_count(dest), 1u);
      EXPECT_EQ(test::read_file(victim), "the user's own");
      EXPECT_EQ(*read_resume_state(state_path), state);
      EXPECT_EQ(files.writes, 0);
      fs::remove(part);
    }
  }
}

// A link at the destination is replaced by the file; what it pointed to is
// left alone.
TEST_F(FinalizeTest, TheMoveReplacesALinkAtTheDestination) {
  const fs::path victim = dir / "victim.txt";
  test::write_file(victim, "the user's own");
  fs::create_symlink(victim, dest);
  ASSERT_TRUE(finalize_download(job(), files));
  EXPECT_EQ(fs::symlink_status(dest).type(), fs::file_type::regular);
  EXPECT_EQ(test::read_file(dest), "payload");
  EXPECT_EQ(test::read_file(victim), "the user's own");
}

// A name the server chose never replaces a file: the part file goes to the
// first free numbered name, and that name is the one reported.
TEST_F(FinalizeTest, KeepExistingTakesTheFirstFreeNumberedName) {
  const fs::path first = dir / "file (1).iso";
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "destination taken" : "destination free");
    fs::remove(dest);
    fs::remove(first);
    test::write_file(part, "payload");
    hold_part();
    if (taken) test::write_file(dest, "the user's own");
    auto written = finalize_download(job(true, Placing::KeepExisting), files);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, taken ? first : dest);
    EXPECT_EQ(test::read_file(*written), "payload");
    if (taken) {
      EXPECT_EQ(test::read_file(dest), "the user's own");
    }
    EXPECT_FALSE(fs::exists(part));
  }
  test::write_file(part, "payload");
  hold_part();
  fs::create_symlink(dir / "nowhere", dir / "file (2).iso");  // a dangling link is taken too
  auto written = finalize_download(job(true, Placing::KeepExisting), files);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, dir / "file (3).iso");
  EXPECT_TRUE(fs::is_symlink(dir / "file (2).iso"));
}

// A download kept under a numbered name whose name is taken by the end goes
// on counting from its own number, from the server's name.
TEST_F(FinalizeTest, KeepExistingCountsOnFromTheNumberChosen) {
  test::write_file(dest, "the user's own");
  test::write_file(dir / "file (2).iso", "taken meanwhile");
  FinalizeJob numbered = job(true, Placing::KeepExisting);
  numbered.dest_path = dir / "file (2).iso";
  numbered.server_name = dest;
  numbered.number = 2;
  auto written = finalize_download(std::move(numbered), files);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, dir / "file (3).iso");
  EXPECT_EQ(test::read_file(dir / "file (3).iso"), "payload");
  EXPECT_EQ(test::read_file(dir / "file (2).iso"), "taken meanwhile");
  EXPECT_EQ(test::read_file(dest), "the user's own");
}

TEST_F(FinalizeTest, FailedMoveWithFailedStateWriteKeepsTheOldState) {
  files.fail_rename = true;
  files.fail_write = true;
  ASSERT_FALSE(finalize_download(job(), files));
  EXPECT_TRUE(fs::exists(part));
  EXPECT_EQ(*read_resume_state(state_path), state);
}

// Only a failed move flushes, so a flush that would fail never stops a move.
TEST_F(FinalizeTest, FailedFlushStillMoves) {
  files.fail_sync = true;
  ASSERT_TRUE(finalize_download(job(), files));
  EXPECT_EQ(test::read_file(dest), "payload");
}

TEST_F(FinalizeTest, FailedFlushAndFailedMoveClaimNothingNew) {
  files.fail_sync = true;
  files.fail_rename = true;
  ASSERT_FALSE(finalize_download(job(), files));
  EXPECT_EQ(files.writes, 0);  // unflushed bytes are never recorded as committed
  EXPECT_EQ(*read_resume_state(state_path), state);
}

TEST_F(FinalizeTest, FailedMoveLeavesPartAndFinalState) {
  files.fail_rename = true;
  auto st = finalize_download(job(), files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "injected");
  EXPECT_TRUE(fs::exists(part));
  EXPECT_FALSE(fs::exists(dest));
  auto saved = read_resume_state(state_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->segments, (std::vector<SavedSegment>{{0, 7, 7}}));
  EXPECT_EQ(files.syncs, 1);  // the bytes the state claims were flushed first
}

TEST_F(FinalizeTest, StateFileThatCannotBeRemovedStillSucceeds) {
  files.fail_remove = true;
  ASSERT_TRUE(finalize_download(job(), files));
  EXPECT_EQ(test::read_file(dest), "payload");
}

TEST_F(FinalizeTest, WithoutStateOnlyMovesAndRemovesALeftoverStateFile) {
  ASSERT_TRUE(finalize_download(job(false), files));
  EXPECT_EQ(files.writes, 0);
  EXPECT_EQ(test::read_file(dest), "payload");
  EXPECT_FALSE(fs::exists(state_path));
}

TEST_F(FinalizeTest, PersistWritesTheSnapshotAfterTheFlush) {
  auto handle = std::make_unique<FdFile>(::dup(held.get()), part);
  ASSERT_TRUE(persist_state(state, state_path, {{0, 5, 7}}, std::move(handle), files));
  EXPECT_EQ(read_resume_state(state_path)->segments, (std::vector<SavedSegment>{{0, 5, 7}}));
}

TEST_F(FinalizeTest, PersistWritesNothingWhenTheFlushFails) {
  Status st = persist_state(state, state_path, {{0, 5, 7}}, std::make_unique<FailingFile>(), files);
  ASSERT_FALSE(st);
  EXPECT_EQ(files.writes, 0);
  EXPECT_EQ(*read_resume_state(state_path), state);
}

}  // namespace
}  // namespace korvel
