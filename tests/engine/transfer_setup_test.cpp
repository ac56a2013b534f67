// Set-up decisions, checkpoints and progress snapshots, without a server: the
// coordinator set-up starts is never run.
#include "engine/transfer_setup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "engine/checkpoint.h"
#include "engine/resume_check.h"
#include "engine/resume_seal.h"
#include "engine/row_digest.h"
#include "engine/segment_worker.h"
#include "engine/state.h"
#include "engine/uri_pool.h"
#include "support/temp_dir.h"
#include "support/test_resume_key.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUrl = "http://127.0.0.1:9/f";

ProbeResult ranged_probe(std::uint64_t size) {
  ProbeResult p;
  p.size = size;
  p.final_url = kUrl;
  p.suggested_name = "f";
  p.accept_ranges = true;
  p.single_stream = false;
  p.validators.etag = "\"e\"";
  p.validators.etag_host = "127.0.0.1";
  p.texts.etag = p.validators.etag;  // the ETag as sent
  return p;
}

ProbeResult stream_probe() {
  ProbeResult p = ranged_probe(0);
  p.size.reset();
  p.single_stream = true;
  return p;
}

struct SetupFixture : ::testing::Test {
  test::TempDir dir;
  fs::path dest = dir / "f.iso";
  std::unique_ptr<Runtime> rt = std::make_unique<Runtime>();

  DownloadRequest request(std::uint32_t connections = 4) {
    DownloadRequest r = default_download_request();
    r.url = kUrl;
    r.dest = dest;
    r.connections = connections;
    return r;
  }
  // Set-up on a fresh runtime: dropping the old one drops the coordinator
  // (never run) of the previous set-up, and with it its part-file lock.
  Result<OpenedTransfer> open(const DownloadRequest& r, const ProbeResult& p, bool fresh = true) {
    if (fresh) rt = std::make_unique<Runtime>();
    auto client = build_engine_client(std::nullopt, std::nullopt, 15s, std::nullopt);
    return open_segmented_transfer(rt->executor(), r, p, std::move(*client));
  }
  // Lets every job queued on the blocking pool run to its end: drops the
  // transfer, then its runtime, whose pool finishes its queue before it goes.
  void finish_pool_jobs(Result<OpenedTransfer>& opened, SharedTransferPtr& t) {
    t.reset();
    opened = Outcome::failure("dropped");
    rt.reset();
  }
  ResumeState read_state() {
    auto st = read_resume_state(resume_state_path(dest));
    EXPECT_TRUE(st) << st.error().text();
    return st ? *st : ResumeState{};
  }
  // `segments` with the digests of what the part file holds for them (none
  // while there is no part file), as korvel keeps them.
  std::vector<SavedSegment> held(std::vector<SavedSegment> segments) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(part_file_path(dest), ec))) return segments;
    const std::string bytes = test::read_file(part_file_path(dest));
    for (SavedSegment& s : segments) {
      const std::uint64_t cursor = std::min<std::uint64_t>(s.cursor, bytes.size());
      s.digest = extend_row_digest(kEmptyRowDigest, std::string_view(bytes).substr(s.start, cursor - s.start));
    }
    return segments;
  }
  void save_state(std::vector<SavedSegment> segments, std::uint64_t size, bool unknown = false) {
    segments = held(std::move(segments));
    ResumeState st;
    st.url = kUrl;
    st.final_url = kUrl;
    st.dest = dest;
    st.size = size;
    st.validators = ranged_probe(size).validators;
    st.segments = std::move(segments);
    st.unknown_size = unknown;
    ASSERT_TRUE(write_resume_state(st, resume_state_path(dest)));
  }
};

TEST_F(SetupFixture, FreshRangedStartSizesThePartFileExactly) {
  test::write_file(part_file_path(dest), std::string(3000000, 'x'));  // a longer leftover
  auto opened = open(request(17), ranged_probe(1048576));
  ASSERT_TRUE(opened) << opened.error().text();
  SharedTransfer& t = *opened->shared;
  EXPECT_EQ(fs::file_size(part_file_path(dest)), 1048576u);
  EXPECT_EQ(t.connections, 16u);
  ASSERT_EQ(t.segments.rows.size(), 1u);
  EXPECT_EQ(t.segments.rows[0].end, 1048576u);
  EXPECT_EQ(t.segments.min_split, 65536u);
  const ResumeState st = read_state();
  EXPECT_EQ(st.size, 1048576u);
  EXPECT_FALSE(st.unknown_size);
  EXPECT_EQ(st.segments, (std::vector<SavedSegment>{{0, 0, 1048576}}));
  EXPECT_EQ(st.suggested_name, "f");
  // A second transfer into the same destination is refused while this one lives.
  auto second = open(request(), ranged_probe(1048576), false);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("in use by another transfer"), std::string::npos);
}

TEST_F(SetupFixture, SingleStreamStartsFromAnEmptyPartFile) {
  test::write_file(part_file_path(dest), "stale bytes");
  auto opened = open(request(8), stream_probe());
  ASSERT_TRUE(opened) << opened.error().text();
  SharedTransfer& t = *opened->shared;
  EXPECT_TRUE(t.segments.stream.from_start());
  EXPECT_EQ(t.connections, 1u);
  ASSERT_EQ(t.segments.rows.size(), 1u);
  EXPECT_EQ(t.segments.rows[0].end, kUnknownTotal);
  EXPECT_EQ(fs::file_size(part_file_path(dest)), 0u);
  const ResumeState st = read_state();
  EXPECT_TRUE(st.unknown_size);
  EXPECT_EQ(st.size, 0u);
  EXPECT_TRUE(st.segments.empty());
  const ProgressSnapshot snap = progress_snapshot(t);
  EXPECT_FALSE(snap.total_known);
  EXPECT_EQ(snap.total_bytes, 0u);
}

TEST_F(SetupFixture, ZeroBytesHaveNoRows) {
  auto opened = open(request(), ranged_probe(0));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->shared->segments.rows.empty());
  EXPECT_TRUE(read_state().segments.empty());
}

// The byte a one-byte probe answer carried is written in place and committed,
// after the first checkpoint: the state claims no byte, the server is not asked
// for it again. Only an ETag ties it to the rest of the file; without one the
// byte is fetched with the rest.
TEST_F(SetupFixture, ProbeByteStartsAFreshTransfer) {
  struct Case {
    const char* name;
    Validators validators;
    bool kept;
  };
  const Case cases[] = {
      {"strong ETag", {"\"e\"", "127.0.0.1", std::nullopt}, true},
      {"ETag and Last-Modified", {"\"e\"", "127.0.0.1", "Mon, 07 Dec 2026 10:00:00 GMT"}, true},
      {"Last-Modified only", {std::nullopt, std::nullopt, "Mon, 07 Dec 2026 10:00:00 GMT"}, false},
      {"no validator", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeResult p = ranged_probe(300000);
    p.validators = c.validators;
    p.first_byte = 'K';
    auto opened = open(request(), p);
    ASSERT_TRUE(opened) << opened.error().text();
    SharedTransfer& t = *opened->shared;
    const std::uint64_t held = c.kept ? 1 : 0;
    ASSERT_EQ(t.segments.rows.size(), 1u);
    EXPECT_EQ(t.segments.rows[0].committed, held);
    EXPECT_EQ(t.segments.rows[0].reserved, held);
    EXPECT_EQ(t.downloaded, held);
    EXPECT_EQ(test::read_file(part_file_path(dest)).substr(0, 2),
              c.kept ? std::string("K\0", 2) : std::string(2, '\0'));
    EXPECT_EQ(read_state().segments, (std::vector<SavedSegment>{{0, 0, 300000}}));
    fs::remove(part_file_path(dest));
    fs::remove(resume_state_path(dest));
  }
}

TEST_F(SetupFixture, ProbeByteLeavesAResumedTransferAsSaved) {
  test::write_file(part_file_path(dest), std::string(200, 'a'));
  save_state({{0, 10, 100}, {100, 150, 200}}, 200);
  DownloadRequest r = request();
  r.resume = true;
  ProbeResult p = ranged_probe(200);
  p.first_byte = 'K';
  auto opened = open(r, p);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->shared->segments.rows[0].committed, 10u);
  EXPECT_EQ(opened->shared->downloaded, 60u);
  EXPECT_EQ(test::read_file(part_file_path(dest))[0], 'a');
}

TEST_F(SetupFixture, ResumeTakesTheSavedRows) {
  test::write_file(part_file_path(dest), std::string(200, 'a'));
  save_state({{0, 10, 100}, {100, 150, 200}}, 200);
  DownloadRequest r = request();
  r.resume = true;
  r.expected_checksum = Hash{HashAlgo::Md5, std::vector<std::uint8_t>(16, 1)};
  auto opened = open(r, ranged_probe(200));
  ASSERT_TRUE(opened) << opened.error().text();
  SharedTransfer& t = *opened->shared;
  ASSERT_EQ(t.segments.rows.size(), 2u);
  EXPECT_EQ(t.segments.rows[0].committed, 10u);
  EXPECT_EQ(t.segments.rows[1].committed, 150u);
  EXPECT_EQ(t.segments.rows[1].reserved, 150u);
  EXPECT_EQ(t.downloaded, 60u);
  EXPECT_EQ(saved_checksum(t), r.expected_checksum);
  EXPECT_EQ(read_state().segments, held({{0, 10, 100}, {100, 150, 200}}));
}

TEST_F(SetupFixture, UnusableSavedStatesFail) {
  struct Case {
    const char* name;
    std::function<void(SetupFixture&)> prepare;
    std::uint64_t size;
    std::string message;
  };
  const Case cases[] = {
      {"no state file", [](SetupFixture& f) { test::write_file(part_file_path(f.dest), ""); }, 200,
       "invalid resume state: "},
      {"no part file", [](SetupFixture& f) { f.save_state({{0, 0, 200}}, 200); }, 200,
       "invalid resume state: part file is missing"},
      {"gap",
       [](SetupFixture& f) {
         test::write_file(part_file_path(f.dest), std::string(200, 'a'));
         f.save_state({{0, 10, 100}, {150, 150, 200}}, 200);
       },
       200, "invalid resume state: saved segments do not tile the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(part_file_path(dest));
    fs::remove(resume_state_path(dest));
    c.prepare(*this);
    DownloadRequest r = request();
    r.resume = true;
    auto opened = open(r, ranged_probe(c.size));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), OutcomeKind::Failure);
    EXPECT_EQ(opened.error().message().rfind(c.message, 0), 0u) << opened.error().message();
  }
}

TEST_F(SetupFixture, DamagedOrForeignLeftoversStartAfresh) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> part_length;  // none: no part file
    ProbeResult probe;
    bool empty_state = false;  // the state file holds no byte
  };
  ProbeResult other_etag = ranged_probe(200);
  other_etag.validators.etag = other_etag.texts.etag = "\"other\"";
  ProbeResult other_size = ranged_probe(300);
  const Case cases[] = {
      {"part file shorter than the saved progress", 120, ranged_probe(200)},
      {"ETag changed", 200, other_etag},
      {"size changed", 200, other_size},
      {"empty state file", 200, ranged_probe(200), true},
      {"empty state file without a part file", std::nullopt, ranged_probe(200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      if (c.part_length) test::write_file(part_file_path(dest), std::string(*c.part_length, 'a'));
      if (c.empty_state) {
        test::write_file(resume_state_path(dest), "");
      } else {
        save_state({{0, 10, 100}, {100, 150, 200}}, 200);
      }
      DownloadRequest r = request();
      r.resume = true;
      auto opened = open(r, c.probe);
      ASSERT_TRUE(opened) << opened.error().text();
      const std::uint64_t size = *c.probe.size;
      ASSERT_EQ(opened->shared->segments.rows.size(), 1u);
      EXPECT_EQ(opened->shared->segments.rows[0].committed, 0u);
      EXPECT_EQ(opened->shared->downloaded, 0u);
      EXPECT_EQ(fs::file_size(part_file_path(dest)), size);
      const ResumeState st = read_state();  // replaced by a fresh record
      EXPECT_EQ(st.validators, c.probe.validators);
      EXPECT_EQ(st.segments, (std::vector<SavedSegment>{{0, 0, size}}));
    }
    fs::remove(part_file_path(dest));
  }
}

// A saved state continues exactly when korvel sealed it for a part file of
// its length, wherever the pair lies now: copied to another directory (new
// inodes) it resumes there, and the record then names where it is. A state
// without a seal (an earlier version's naming another part file, or one put
// there with the part file), with a seal made under another key, with a
// field changed after sealing, or beside a part file of another length
// starts afresh in the part file there, saying why in one line.
TEST_F(SetupFixture, AStateContinuesOnlyWhenKorvelSealedItForItsPartFile) {
  const std::string earlier_form =
      ", \"part_file\": {\"device\": 1, \"inode\": 2}";
  const struct {
    const char* label;
    std::function<void(const fs::path& state_path, const fs::path& part_path)> change;
    const char* why;  // nullptr: resumed
  } cases[] = {
      {"as korvel wrote it", [](const fs::path&, const fs::path&) {}, nullptr},
      {"without a seal (an earlier version's, naming a part file)",
       [&](const fs::path& state, const fs::path&) {
         ResumeState st = *read_resume_state(state);
         st.seal.reset();
         std::string text = *serialize_resume_state(st);
         text.insert(text.size() - 2, earlier_form);
         test::write_file(state, text);
       },
       "was written by an earlier version of korvel"},
      {"sealed under another home",
       [](const fs::path& state, const fs::path&) {
         ResumeState st = *read_resume_state(state);
         const std::string other(kResumeKeyBytes, 'k');
         st.key_id = key_id_of(other);
         st.seal = seal_of(st, other);
         test::write_file(state, *serialize_resume_state(st));
       },
       "was sealed under another korvel home"},
      {"sealed under another key",
       [](const fs::path& state, const fs::path&) {
         ResumeState st = *read_resume_state(state);
         st.seal = seal_of(st, std::string(kResumeKeyBytes, 'k'));
         test::write_file(state, *serialize_resume_state(st));
       },
       "was not written by korvel"},
      {"a cursor moved after sealing",
       [](const fs::path& state, const fs::path&) {
         ResumeState st = *read_resume_state(state);
         st.segments[1].cursor = 190;
         test::write_file(state, *serialize_resume_state(st));
       },
       "was not written by korvel"},
      {"a part file of another length",
       [](const fs::path&, const fs::path& part) { test::write_file(part, std::string(199, 'a')); },
       "was written for a part file of 200 bytes, not 199"},
  };
  for (const bool copied : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (copied ? ", copied elsewhere" : ""));
      test::write_file(part_file_path(dest), std::string(200, 'a'));
      save_state({{0, 10, 100}, {100, 150, 200}}, 200);
      const std::vector<SavedSegment> saved = read_state().segments;
      const fs::path at = copied ? dir / "copy" / "f.iso" : dest;
      if (copied) {
        fs::create_directories(at.parent_path());
        fs::copy_file(part_file_path(dest), part_file_path(at));
        fs::copy_file(resume_state_path(dest), resume_state_path(at));
      }
      c.change(resume_state_path(at), part_file_path(at));
      DownloadRequest r = request();
      r.dest = at;
      r.resume = true;
      {
        auto opened = open(r, ranged_probe(200));
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->shared->downloaded, c.why ? 0u : 60u);
        const ResumeState now = *read_resume_state(resume_state_path(at));
        EXPECT_EQ(now.dest, at);
        EXPECT_FALSE(not_sealed_by_korvel(now));
        EXPECT_EQ(now.segments, c.why ? (std::vector<SavedSegment>{{0, 0, 200}}) : saved);
        if (c.why) {
          EXPECT_EQ(opened->not_continued, resume_state_path(at).string() + " " + c.why + ": starting afresh");
        } else {
          EXPECT_FALSE(opened->not_continued);
        }
      }
      fs::remove_all(dir / "copy");
      fs::remove(part_file_path(dest));
      fs::remove(resume_state_path(dest));
    }
  }
}

// A part file that no longer holds what its own sealed state recorded (a
// copy taken while the download ran, a backup restored from two moments, a
// part file of other bytes of the same length) resumes only the rows whose
// bytes are still those written: a row that differs is fetched again from
// its start, and one line names the part file and how many bytes that is.
TEST_F(SetupFixture, RowsWhoseBytesDifferFromTheStateAreFetchedAgain) {
  const struct {
    const char* label;
    std::function<void(std::string&)> change;
    std::vector<std::uint64_t> committed;  // of every row, the rows wanting nothing joined
    std::uint64_t fetched_again;
  } cases[] = {
      {"as written", [](std::string&) {}, {10, 150}, 0},
      {"one byte of the second row", [](std::string& b) { b[149] = 'b'; }, {10}, 50},
      {"bytes past every cursor", [](std::string& b) { b[60] = b[199] = 'b'; }, {10, 150}, 0},
      {"other bytes of the same length", [](std::string& b) { b.assign(200, 'z'); }, {0}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes(200, 'a');
    test::write_file(part_file_path(dest), bytes);
    save_state({{0, 10, 100}, {100, 150, 200}}, 200);
    c.change(bytes);
    test::write_file(part_file_path(dest), bytes);
    DownloadRequest r = request();
    r.resume = true;
    {
      auto opened = open(r, ranged_probe(200));
      ASSERT_TRUE(opened) << opened.error().text();
      const SharedTransfer& t = *opened->shared;
      std::vector<std::uint64_t> committed;
      for (const Segment& row : t.segments.rows) committed.push_back(row.committed);
      EXPECT_EQ(committed, c.committed);
      EXPECT_EQ(t.downloaded, 60 - c.fetched_again);
      EXPECT_FALSE(opened->not_continued);
      std::vector<std::string> lines;
      for (const ResumeNote& n : opened->notes) lines.push_back(n.line);
      if (c.fetched_again == 0) {
        EXPECT_TRUE(lines.empty());
      } else {
        EXPECT_EQ(lines, std::vector<std::string>{part_file_path(dest).string() +
                                                  " holds other bytes than its state recorded: " +
                                                  std::to_string(c.fetched_again) + " bytes are fetched again"});
      }
      // The new state claims only what the part file holds.
      for (const SavedSegment& seg : read_state().segments) {
        EXPECT_EQ(seg.digest, extend_row_digest(kEmptyRowDigest, std::string_view(bytes).substr(
                                                                     seg.start, seg.cursor - seg.start)));
      }
    }
    fs::remove(part_file_path(dest));
    fs::remove(resume_state_path(dest));
  }
}

// An earlier version's state names its part file by device and inode and
// carries no seal: it is continued once, as that version would, while the
// part file there is the one it names, and its rows then take the digests of
// what the file holds; from then on the state is sealed. Beside any other part
// file (a copy, or a state put there) it starts afresh, saying so.
TEST_F(SetupFixture, AnEarlierVersionsStateContinuesOnItsPartFilesIdentity) {
  for (const bool same_file : {true, false}) {
    SCOPED_TRACE(same_file ? "its own part file" : "another part file");
    const std::string bytes = std::string(100, 'p') + std::string(100, 'q');
    test::write_file(part_file_path(dest), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(part_file_path(dest).c_str(), &st), 0);
    const std::uint64_t inode = same_file ? st.st_ino : st.st_ino + 1;
    // As that version wrote it: no seal, the part file's identity last.
    const std::string text = "{\n  \"version\": 1,\n  \"url\": \"" + std::string(kUrl) +
                             "\",\n  \"final_url\": \"" + kUrl + "\",\n  \"dest\": \"" + dest.string() +
                             "\",\n  \"size\": 200,\n  \"validators\": {\n    \"etag\": \"\\\"e\\\"\",\n"
                             "    \"etag_host\": \"127.0.0.1\",\n    \"last_modified\": null\n  },\n"
                             "  \"segments\": [\n    {\n      \"start\": 0,\n      \"cursor\": 10,\n"
                             "      \"end\": 100\n    },\n    {\n      \"start\": 100,\n      \"cursor\": 150,\n"
                             "      \"end\": 200\n    }\n  ],\n  \"content_type\": null,\n  \"checksum\": null,\n"
                             "  \"suggested_name\": \"f\",\n  \"version_texts\": {\n    \"etag\": \"\\\"e\\\"\",\n"
                             "    \"last_modified\": null\n  },\n  \"part_file\": {\n    \"device\": " +
                             std::to_string(st.st_dev) + ",\n    \"inode\": " + std::to_string(inode) + "\n  }\n}";
    test::write_file(resume_state_path(dest), text);
    DownloadRequest r = request();
    r.resume = true;
    {
      auto opened = open(r, ranged_probe(200));
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(opened->shared->downloaded, same_file ? 60u : 0u);
      const ResumeState now = read_state();
      EXPECT_FALSE(not_sealed_by_korvel(now));
      EXPECT_FALSE(now.part_file);
      if (same_file) {
        EXPECT_FALSE(opened->not_continued);
        EXPECT_EQ(now.segments, held({{0, 10, 100}, {100, 150, 200}}));
      } else {
        EXPECT_EQ(opened->not_continued, resume_state_path(dest).string() +
                                             " was written by an earlier version of korvel: starting afresh");
        EXPECT_EQ(now.segments, (std::vector<SavedSegment>{{0, 0, 200}}));
      }
    }
    fs::remove(part_file_path(dest));
    fs::remove(resume_state_path(dest));
  }
}

// Without a key to seal with (a home that is read-only or full) the state is
// still written, and the transfer's first word says it has no seal, why, and
// what to do; the key is asked for again at the next state, so a home that
// takes one later seals the states from then on.
TEST_F(SetupFixture, AStateWrittenWithoutASealIsSaid) {
  int asked = 0;
  install_resume_key_loader([&] {
    ++asked;
    return ResumeKey{{}, "cannot make /ro/resume.key: Read-only file system", "make /ro writable"};
  });
  {
    auto opened = open(request(), ranged_probe(200));
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ(opened->notes.size(), 1u);
    EXPECT_EQ(opened->notes[0].kind, ResumeNote::Kind::Unsealed);
    EXPECT_EQ(opened->notes[0].line, resume_state_path(dest).string() +
                                         " is written without a seal, so a stop restarts this download: cannot "
                                         "make /ro/resume.key: Read-only file system (make /ro writable)");
    EXPECT_FALSE(read_state().seal);
  }
  EXPECT_GE(asked, 2);
  test::use_test_resume_key();
}

// Something planted at the part file's or the state file's name (a link to
// the user's file, a FIFO, a link to a device) stops the set-up with an error
// naming it, fresh or resumed: nothing is created, read past, resized or
// written, and the planted entry stays as it was.
TEST_F(SetupFixture, PlantedPartOrStateFilesAreRefused) {
  const fs::path victim = dir / "victim.txt";
  const struct {
    std::string label;
    bool at_part;  // else at the state file's name
    std::function<void(const fs::path&)> plant;
    std::string refusal;
  } cases[] = {
      {"link at the part file", true, [&](const fs::path& at) { fs::create_symlink(victim, at); },
       " is a symbolic link"},
      {"fifo at the part file", true, [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       " is not a regular file"},
      {"directory at the part file", true, [&](const fs::path& at) { fs::create_directories(at); },
       " is not a regular file"},
      {"link at the state file", false, [&](const fs::path& at) { fs::create_symlink(victim, at); },
       " is a symbolic link"},
      {"fifo at the state file", false, [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       " is not a regular file"},
      {"link to /dev/zero at the state file", false,
       [&](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, " is a symbolic link"},
  };
  for (const auto& c : cases) {
    for (const bool resume : {false, true}) {
      SCOPED_TRACE(c.label + (resume ? ", resumed" : ", fresh"));
      fs::remove_all(part_file_path(dest));
      fs::remove_all(resume_state_path(dest));
      test::write_file(victim, "the user's own");
      const fs::path planted = c.at_part ? part_file_path(dest) : resume_state_path(dest);
      c.plant(planted);
      if (resume && c.at_part) save_state({{0, 10, 100}}, 100);
      if (resume && !c.at_part) test::write_file(part_file_path(dest), std::string(100, 'a'));
      const fs::file_type planted_type = fs::symlink_status(planted).type();
      DownloadRequest r = request();
      r.resume = resume;
      auto opened = open(r, ranged_probe(100));
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), "I/O error: " + planted.string() + c.refusal);
      EXPECT_EQ(fs::symlink_status(planted).type(), planted_type);
      EXPECT_EQ(test::read_file(victim), "the user's own");
      if (!resume) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.at_part ? resume_state_path(dest) : part_file_path(dest))));
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
    }
  }
}

// A name the server chose never takes another download's files: with the
// part and state files of another URL at the name, the transfer starts under
// the first free numbered name and leaves them byte for byte; its own files
// there are resumed by the next run of the same URL.
TEST_F(SetupFixture, AServerNameLeavesAnotherDownloadsFilesAlone) {
  const std::string another_part = std::string(60, 'a') + std::string(40, '\0');
  test::write_file(part_file_path(dest), another_part);
  save_state({{0, 60, 100}}, 100);
  ResumeState another = read_state();
  another.url = another.final_url = "http://127.0.0.1:9/x.iso";
  ASSERT_TRUE(write_resume_state(another, resume_state_path(dest)));
  const std::string another_state = test::read_file(resume_state_path(dest));

  DownloadRequest r = request();
  r.keep_existing = true;
  r.resume = true;  // as the caller finds files at the name
  const fs::path numbered = dir / "f (1).iso";
  {
    auto opened = open(r, ranged_probe(100));
    ASSERT_TRUE(opened) << opened.error().text();
    SharedTransfer& t = *opened->shared;
    EXPECT_EQ(t.dest, numbered);
    EXPECT_EQ(t.part_path, part_file_path(numbered));
    EXPECT_EQ(t.segments.rows[0].committed, 0u);
    t.segments.rows[0].committed = 30;  // bytes it holds, with their digest as korvel keeps it
    t.segments.rows[0].digest = extend_row_digest(kEmptyRowDigest, test::read_file(part_file_path(numbered)).substr(0, 30));
    ASSERT_TRUE(write_checkpoint_now(t));
  }
  EXPECT_EQ(test::read_file(part_file_path(dest)), another_part);
  EXPECT_EQ(test::read_file(resume_state_path(dest)), another_state);

  auto again = open(r, ranged_probe(100));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->shared->dest, numbered);
  EXPECT_EQ(again->shared->segments.rows[0].committed, 30u);  // its own saved rows
  EXPECT_EQ(test::read_file(part_file_path(dest)), another_part);
  EXPECT_EQ(test::read_file(resume_state_path(dest)), another_state);
}

// A first state file that cannot be written (here its temporary's name is
// too long, beside a destination of 240 bytes) fails the set-up naming it,
// instead of a transfer that could never resume; the part file it made goes.
TEST_F(SetupFixture, AStateFileThatCannotBeWrittenFailsTheSetUp) {
  std::string name;
  for (int i = 0; i < 80; ++i) name += "\u6587";
  dest = dir / name;
  auto opened = open(request(), ranged_probe(100));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), OutcomeKind::Io);
  EXPECT_NE(opened.error().text().find("cannot write " + resume_state_path(dest).string() + ": File name too long"),
            std::string::npos)
      << opened.error().text();
  EXPECT_EQ(test::dir_names(dir.path()), std::vector<std::string>{});
}

TEST_F(SetupFixture, SingleStreamStateRestartsFromZero) {
  test::write_file(part_file_path(dest), "partial");
  save_state({}, 0, true);
  DownloadRequest r = request();
  r.resume = true;
  {
    auto opened = open(r, stream_probe());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(fs::file_size(part_file_path(dest)), 0u);
    const ResumeState st = read_state();
    EXPECT_TRUE(st.unknown_size);
    EXPECT_EQ(st.size, 0u);
  }
  // Ranged now: a record of its own, which a later run can resume.
  auto opened = open(r, ranged_probe(5000));
  ASSERT_TRUE(opened) << opened.error().text();
  const ResumeState st = read_state();
  EXPECT_FALSE(st.unknown_size);
  EXPECT_EQ(st.size, 5000u);
  EXPECT_EQ(fs::file_size(part_file_path(dest)), 5000u);
}

TEST_F(SetupFixture, UriPoolTakesTheFinalUrlThenNewMirrors) {
  DownloadRequest r = request();
  r.url = "http://127.0.0.1:9/asked";
  r.mirrors = {kUrl, "http://M/f", "http://M/f", "http://m/f"};
  ProbeResult p = ranged_probe(100);
  p.failed_uris = {"http://127.0.0.1:9/asked"};
  auto opened = open(r, p);
  ASSERT_TRUE(opened);
  const UriPool& pool = *opened->shared->uri_pool;
  EXPECT_EQ(pool.uris(), (std::vector<std::string>{kUrl, "http://M/f", "http://m/f"}));
  EXPECT_FALSE(pool.all_uris_failed());
}

// The typed URL failed its probe and a mirror answered: a failure that may
// pass (a server error, no head in time) rests the typed URL like a mirror's,
// so that it is asked again later; one that says so for good (a 404, a busy
// answer asking for more than the busy limit) gives it up.
TEST_F(SetupFixture, ATypedUrlWhoseProbeFailureMayPassRestsInThePool) {
  const std::string typed = "http://127.0.0.1:9/typed";
  struct Case {
    const char* name;
    std::optional<PassingFailure> passing;
    bool given_up;
  };
  const Case cases[] = {
      {"server error", PassingFailure{typed, true, std::nullopt}, false},
      {"no head", PassingFailure{typed, false, std::nullopt}, false},
      {"busy for a second", PassingFailure{typed, true, "1"}, false},
      {"busy for an hour", PassingFailure{typed, true, "3600"}, true},
      {"not found", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadRequest r = request();
    r.url = typed;
    r.mirrors = {kUrl, "http://m/f"};
    ProbeResult p = ranged_probe(100);
    p.failed_uris = {typed};
    if (c.passing) p.passing_failures = {*c.passing};
    auto opened = open(r, p);
    ASSERT_TRUE(opened);
    UriPool& pool = *opened->shared->uri_pool;
    EXPECT_EQ(pool.given_up(typed), c.given_up);
    EXPECT_EQ(pool.uris().front(), kUrl);  // the answer that defines the file
    if (c.given_up) continue;
    // Resting: the picks go to the mirrors for now.
    for (int i = 0; i < 6; ++i) EXPECT_NE(pool.next_uri(), typed);
  }
}

// The probe's one-byte 206 says the answering URL serves ranges: a later
// whole answer of it leaves it serving the whole file only, passed over but
// not given up; after a probe answered with a 200 it is passed over as well.
TEST_F(SetupFixture, TheProbes206SaysTheAnsweringUrlServesRanges) {
  for (const bool ranged_answer : {true, false}) {
    SCOPED_TRACE(ranged_answer ? "206" : "200");
    DownloadRequest r = request();
    r.mirrors = {"http://m/f"};
    ProbeResult p = ranged_probe(100);
    p.size_from_range = ranged_answer;
    auto opened = open(r, p);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->shared->uri_pool->note_whole_answer_to_range(kUrl));
    EXPECT_FALSE(opened->shared->uri_pool->given_up(kUrl));
  }
}

TEST_F(SetupFixture, CheckpointsEveryIntervalClaimingOnlyCommittedBytes) {
  auto opened = open(request(), ranged_probe(10000));
  ASSERT_TRUE(opened);
  SharedTransferPtr t = opened->shared;
  Segment& row = t->segments.rows[0];
  row.held = true;
  row.committed = 4096;
  row.reserved = 8192;
  const SteadyTime base = t->last_checkpoint;
  EXPECT_FALSE(checkpoint_state(t, base + 1900ms));
  EXPECT_TRUE(checkpoint_state(t, base + 2000ms));
  EXPECT_FALSE(checkpoint_state(t, base + 2100ms));  // another caller within the interval
  finish_pool_jobs(opened, t);
  EXPECT_EQ(read_state().segments, (std::vector<SavedSegment>{{0, 4096, 10000}}));

  // Once finalized, a checkpoint no longer writes (nor brings the file back).
  opened = open(request(), ranged_probe(10000));
  ASSERT_TRUE(opened);
  t = opened->shared;
  t->state_file->finalize([] {});
  fs::remove(resume_state_path(dest));
  EXPECT_TRUE(checkpoint_state(t, t->last_checkpoint + 5s));
  finish_pool_jobs(opened, t);
  EXPECT_FALSE(fs::exists(resume_state_path(dest)));
}

// The last state of a stopped transfer is written on the blocking pool: while
// a checkpoint still holds the state file, the executor goes on turning (here
// it is what lets that checkpoint end), and the last state, with the rows as
// they ended, follows the checkpoint's.
TEST_F(SetupFixture, TheLastStateIsWrittenWithoutHoldingUpTheExecutor) {
  auto opened = open(request(), ranged_probe(10000));
  ASSERT_TRUE(opened);
  SharedTransferPtr t = opened->shared;
  Segment& row = t->segments.rows[0];
  row.held = true;
  row.committed = 4096;
  row.reserved = 8192;

  std::atomic<bool> holding{false}, let_go{false}, let_go_in_time{false};
  std::thread checkpoint([&] {
    t->state_file->write_unless_finalized(t->segments.generation, resume_state_path(dest), [&] {
      holding = true;
      for (int i = 0; i < 300 && !let_go.load(); ++i) std::this_thread::sleep_for(10ms);
      let_go_in_time = let_go.load();
      return Status{};
    });
  });
  while (!holding.load()) std::this_thread::sleep_for(1ms);
  // A runtime of its own: the transfer's coordinator, never started, stays so.
  Runtime driver;
  asio::co_spawn(
      driver.executor(),
      [&]() -> Task<void> {
        co_await sleep_for(20ms);
        let_go = true;
      },
      asio::detached);
  const Status written = driver.block_on(write_last_checkpoint(t));
  checkpoint.join();
  EXPECT_TRUE(written) << written.error().text();
  EXPECT_TRUE(let_go_in_time.load()) << "the executor waited for the checkpoint's write";
  finish_pool_jobs(opened, t);
  EXPECT_EQ(read_state().segments, (std::vector<SavedSegment>{{0, 4096, 10000}}));
}

TEST_F(SetupFixture, WriteBehindStartsOncePerEightMebibytesOneAtATime) {
  auto opened = open(request(), ranged_probe(10000));
  ASSERT_TRUE(opened);
  SharedTransferPtr t = opened->shared;
  note_written(t, kWriteBehindBytes - 1);
  EXPECT_FALSE(t->writeback_running->load());  // below the mark: nothing started
  EXPECT_EQ(t->unwritten_bytes, kWriteBehindBytes - 1);

  t->writeback_running->store(true);  // one still running: the next mark waits
  note_written(t, 1);
  EXPECT_EQ(t->unwritten_bytes, kWriteBehindBytes);
  t->writeback_running->store(false);

  note_written(t, 1);  // the mark passed: counter reset, a job started and ends
  EXPECT_EQ(t->unwritten_bytes, 0u);
  for (int i = 0; i < 500 && t->writeback_running->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(t->writeback_running->load());
}

TEST_F(SetupFixture, ProgressSnapshotSpeedWindow) {
  auto opened = open(request(), ranged_probe(1000000));
  ASSERT_TRUE(opened);
  SharedTransfer& t = *opened->shared;
  const SteadyTime base = t.speed_sample.at;
  t.downloaded = 50000;
  ProgressSnapshot a = progress_snapshot(t, base + 500ms);
  EXPECT_EQ(a.speed_bps, 100000u);
  EXPECT_TRUE(a.total_known);
  EXPECT_EQ(a.total_bytes, 1000000u);
  t.downloaded = 90000;
  ProgressSnapshot b = progress_snapshot(t, base + 550ms);  // within 0.1 s: same speed
  EXPECT_EQ(b.speed_bps, 100000u);
  EXPECT_EQ(b.downloaded_bytes, 90000u);
  EXPECT_EQ(b.status, TransferStatus::Running);
  EXPECT_EQ(b.dest, dest);
}

// The speed of a resumed transfer counts only what this run fetches: the
// bytes it resumed with are no rate (its first progress line showed them
// as one).
TEST_F(SetupFixture, AResumedTransfersSpeedCountsOnlyThisRunsBytes) {
  test::write_file(part_file_path(dest), std::string(200, 'a'));
  save_state({{0, 10, 100}, {100, 150, 200}}, 200);
  DownloadRequest r = request();
  r.resume = true;
  auto opened = open(r, ranged_probe(200));
  ASSERT_TRUE(opened) << opened.error().text();
  SharedTransfer& t = *opened->shared;
  ASSERT_EQ(t.downloaded, 60u);
  const SteadyTime base = t.speed_sample.at;
  EXPECT_EQ(progress_snapshot(t, base + 200ms).speed_bps, 0u);
  t.downloaded += 20;
  EXPECT_EQ(progress_snapshot(t, base + 400ms).speed_bps, 100u);
}

TEST(SharedRecord, StopFlagHoldsWithoutWatchers) {
  Runtime rt;
  SharedTransfer t(rt.executor(), 0);
  signal_stop(t);
  EXPECT_TRUE(t.stop_flag.get());
  EXPECT_EQ(cancelled_error().text(), "interrupted: download cancelled");
}

TEST(SharedRecord, CommandChannelHoldsSixteen) {
  Runtime rt;
  CommandChannel ch(std::make_shared<Wakeup>(rt.executor()));
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(ch.try_send(TransferCommand::recycle()));
  EXPECT_FALSE(ch.try_send(TransferCommand::recycle()));
  EXPECT_EQ(ch.try_receive()->kind, TransferCommandKind::Recycle);
  ch.close();
  EXPECT_FALSE(ch.try_send(TransferCommand::cancel()));
  EXPECT_FALSE(ch.try_receive());
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

HttpHead head_with(std::vector<std::pair<std::string, std::string>> headers) {
  HttpHead h;
  h.status = 206;
  h.headers = std::move(headers);
  return h;
}

TEST(WorkerAnswers, ContentRangeMustMatchTheRequest) {
  struct Case {
    HttpHeaders headers;
    bool ok;
  };
  const Case cases[] = {
      {{{"content-range", "bytes 100-199/1000"}}, true},
      {{{"content-range", "bytes 100-149/1000"}}, true},   // shorter than asked
      {{{"content-range", "bytes 100-199/*"}}, true},
      {{{"content-range", "bytes 0-199/1000"}}, false},    // not where asked
      {{{"content-range", "bytes 100-299/1000"}}, false},  // past the row
      {{{"content-range", "bytes 100-199/999"}}, false},   // another file's length
      {{{"content-range", "bytes 100-99/1000"}}, false},
      {{{"content-range", "bytes */1000"}}, false},
      {{{"content-range", "items 100-199/1000"}}, false},
      {{}, false},
      {{{"content-type", "multipart/byteranges; boundary=x"}, {"content-range", "bytes 100-199/1000"}},
       false},
  };
  for (const Case& c : cases) {
    const auto problem = content_range_problem(head_with(c.headers), 100, 199, 1000);
    EXPECT_EQ(!problem, c.ok) << (c.headers.empty() ? "none" : c.headers.back().second);
  }
  EXPECT_FALSE(content_range_problem(head_with({{"content-range", "bytes 0-9/55"}}), 0, 99, std::nullopt));
}

}  // namespace
}  // namespace korvel
