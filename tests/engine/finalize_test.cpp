// Checkpoint persistence and the final move, with each file operation failing
// in turn through a fault-injecting file layer.
#include "engine/finalize.h"

#include <gtest/gtest.h>

#include "engine/request.h"
#include "engine/state.h"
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
    ASSERT_TRUE(write_resume_state(state, state_path));
  }

  FinalizeJob job(bool with_state = true) {
    return {part, dest, state_path, {{0, 7, 7}},
            with_state ? std::optional<ResumeState>(state) : std::nullopt};
  }

  test::TempDir dir;
  fs::path dest, part, state_path;
  ResumeState state;
  FaultyFiles files;
};

TEST_F(FinalizeTest, MovesThePartFileAndRemovesTheState) {
  ASSERT_TRUE(finalize_download(job(), files));
  EXPECT_EQ(test::read_file(dest), "payload");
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

// A link put at the part file's name after set-up is neither opened nor
// moved: the destination never becomes a link. A link at the destination is
// replaced by the file; what it pointed to is left alone.
TEST_F(FinalizeTest, TheMoveNeverFollowsOrLeavesALink) {
  const fs::path victim = dir / "victim.txt";
  for (const bool with_state : {true, false}) {
    SCOPED_TRACE(with_state ? "with a state" : "without a state");
    test::write_file(victim, "the user's own");
    fs::remove(part);
    fs::create_symlink(victim, part);
    Status st = finalize_download(job(with_state), files);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "I/O error: " + part.string() + " is a symbolic link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
    EXPECT_TRUE(fs::is_symlink(part));
    EXPECT_EQ(test::read_file(victim), "the user's own");
  }
  fs::remove(part);
  test::write_file(part, "payload");
  fs::create_symlink(victim, dest);
  ASSERT_TRUE(finalize_download(job(), files));
  EXPECT_EQ(fs::symlink_status(dest).type(), fs::file_type::regular);
  EXPECT_EQ(test::read_file(dest), "payload");
  EXPECT_EQ(test::read_file(victim), "the user's own");
}

TEST_F(FinalizeTest, MissingPartFileFailsAndMovesNothing) {
  test::write_file(dest, "old");
  fs::remove(part);
  Status st = finalize_download(job(), files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), OutcomeKind::Io);
  EXPECT_EQ(st.error().io_error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(test::read_file(dest), "old");
  EXPECT_EQ(*read_resume_state(state_path), state);
  EXPECT_EQ(files.writes, 0);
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
  Status st = finalize_download(job(), files);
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
  files.fail_open = true;  // never opened without a state
  ASSERT_TRUE(finalize_download(job(false), files));
  EXPECT_EQ(files.writes, 0);
  EXPECT_EQ(test::read_file(dest), "payload");
  EXPECT_FALSE(fs::exists(state_path));
}

TEST_F(FinalizeTest, PersistWritesTheSnapshotAfterTheFlush) {
  auto handle = system_finalize_files().open_existing(part);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(persist_state(state, state_path, {{0, 5, 7}}, std::move(handle.value()), files));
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
