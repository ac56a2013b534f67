#include "engine/resume_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/part_file.h"
#include "engine/resume_seal.h"
#include "engine/state.h"
#include "support/test_resume_key.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

TEST(ResumeCheck, Tiling) {
  using V = std::vector<SavedSegment>;
  EXPECT_TRUE(segments_tile(V{{0, 10, 100}, {100, 150, 200}}, 200));
  EXPECT_TRUE(segments_tile(V{}, 0));
  EXPECT_FALSE(segments_tile(V{}, 10));
  EXPECT_FALSE(segments_tile(V{{0, 10, 100}, {150, 150, 200}}, 200));  // gap
  EXPECT_FALSE(segments_tile(V{{0, 10, 100}, {100, 150, 200}}, 300));  // short of the total
  EXPECT_FALSE(segments_tile(V{{0, 10, 100}, {90, 150, 200}}, 200));   // overlap
  EXPECT_FALSE(segments_tile(V{{0, 0, 0}, {0, 0, 10}}, 10));           // empty segment
  EXPECT_FALSE(segments_tile(V{{0, 101, 100}, {100, 100, 200}}, 200)); // cursor outside
}

// The probe of a later run against the saved state: the same rule as a
// running transfer applies to its answers (another_version), plus the size,
// ranges and URL. A held strong tag answered in its weak form, or no longer
// sent beside the same date, is the same version; a held tag gone with no
// date on both sides to compare is not.
TEST(ResumeCheck, SameRemoteFile) {
  using O = std::optional<std::string>;
  const O day1 = "Mon, 01 Jan 2024 00:00:00 GMT";
  const O day2 = "Tue, 02 Jan 2024 00:00:00 GMT";
  const Validators tagged{"\"a\"", "cdn", day1};
  const Validators dated{{}, {}, day1};
  struct Case {
    const char* name;
    Validators held;
    RemoteFile now;
    bool same;
  };
  const RemoteFile probe{"http://h/f", "http://cdn2/f", 1000, true, {"\"a\"", {}, day1}};
  auto with = [&](auto change) {
    RemoteFile r = probe;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"the same texts", tagged, probe, true},
      {"another tag", tagged, with([](RemoteFile& r) { r.texts.etag = "\"b\""; }), false},
      {"the weak form of the held tag", tagged, with([](RemoteFile& r) { r.texts.etag = "W/\"a\""; }), true},
      {"the weak form of the held tag, no date",
       tagged, with([&](RemoteFile& r) { r.texts = {"W/\"a\"", {}, {}}; }), true},
      {"the weak form of the held tag, another date",
       tagged, with([&](RemoteFile& r) { r.texts = {"W/\"a\"", {}, day2}; }), false},
      {"the tag gone beside the same date", tagged, with([](RemoteFile& r) { r.texts.etag.reset(); }), true},
      {"the tag gone beside another date",
       tagged, with([&](RemoteFile& r) { r.texts = {{}, {}, day2}; }), false},
      {"the tag and the date gone", tagged, with([](RemoteFile& r) { r.texts = {}; }), false},
      {"the tag gone, no date held", Validators{"\"a\"", "cdn", {}},
       with([&](RemoteFile& r) { r.texts = {{}, {}, day1}; }), false},
      {"the tag gone, no date on either side", Validators{"\"a\"", "cdn", {}},
       with([](RemoteFile& r) { r.texts = {}; }), false},
      {"another size", tagged, with([](RemoteFile& r) { r.size = 1001; }), false},
      {"no ranges now", tagged, with([](RemoteFile& r) { r.ranged = false; }), false},
      {"another URL and final URL", tagged, with([](RemoteFile& r) { r.url = "http://other/f"; }), false},
      {"another URL, the saved final URL",
       tagged, with([](RemoteFile& r) { r.url = "http://other/f", r.final_url = "http://cdn/f"; }), true},
      {"no tag held: another tag, the same date",
       dated, with([](RemoteFile& r) { r.texts.etag = "\"z\""; }), true},
      {"no tag held: another date", dated, with([&](RemoteFile& r) { r.texts = {"\"z\"", {}, day2}; }), false},
      {"nothing held", Validators{}, with([&](RemoteFile& r) { r.texts = {"\"z\"", {}, day2}; }), true},
      {"a held date no longer sent", dated, with([](RemoteFile& r) { r.texts = {}; }), false},
      {"a held date no longer sent, an ETag now", dated,
       with([](RemoteFile& r) { r.texts = {"\"a\"", {}, {}}; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeState saved;
    saved.url = "http://h/f";
    saved.final_url = "http://cdn/f";
    saved.size = 1000;
    saved.validators = c.held;
    EXPECT_EQ(remote_file_mismatch(saved, c.now) == std::nullopt, c.same);
  }
}

TEST(ResumeCheck, SavedProgressEnd) {
  EXPECT_EQ(saved_progress_end({{0, 0, 100}, {100, 150, 200}, {200, 200, 300}}), 150u);
  EXPECT_EQ(saved_progress_end({{0, 0, 100}}), 0u);
}

ResumeState sealed_state() {
  ResumeState st;
  st.url = st.final_url = "http://h/f";
  st.dest = "/d/f";
  st.size = 1000;
  st.validators.etag = "\"a\"";
  st.segments = {{0, 10, 500}, {500, 600, 1000}};
  st.checksum = Hash{HashAlgo::Sha256, std::vector<std::uint8_t>(32, 7)};
  st.suggested_name = "f";
  return with_seal(st);
}

// A state is korvel's when its seal is the key's digest over every field and
// the part file beside it has the length it was written for; a planted state
// can claim anything else (a part file's device and inode, a URL, a seal of
// another key or of other fields) and is not. Neither the state's place nor
// its part file's identity enters.
TEST(ResumeCheck, KorvelsStateIsTheOneItsSealVouchesFor) {
  const ResumeState own = sealed_state();
  ASSERT_TRUE(own.seal);
  EXPECT_EQ(not_korvels_state(own, 1000), std::nullopt);
  const struct {
    const char* label;
    std::function<void(ResumeState&)> change;
    std::uint64_t part_length;
    std::string why;
  } cases[] = {
      {"no seal", [](ResumeState& s) { s.seal.reset(); }, 1000, "was not written by korvel"},
      {"a seal of another key", [](ResumeState& s) { s.seal = seal_of(s, std::string(32, 'q')); }, 1000,
       "was not written by korvel"},
      {"a seal cut short", [](ResumeState& s) { s.seal->pop_back(); }, 1000, "was not written by korvel"},
      {"a seal of another form", [](ResumeState& s) { s.seal = "sha256:" + s.seal->substr(12); }, 1000,
       "was not written by korvel"},
      {"another URL", [](ResumeState& s) { s.url = "http://h/g"; }, 1000, "was not written by korvel"},
      {"a cursor moved", [](ResumeState& s) { s.segments[0].cursor = 499; }, 1000, "was not written by korvel"},
      {"another checksum", [](ResumeState& s) { s.checksum->value[0] = 8; }, 1000, "was not written by korvel"},
      {"another size", [](ResumeState& s) { s.size = 999; }, 999, "was not written by korvel"},
      {"the ETag gone", [](ResumeState& s) { s.validators.etag.reset(); }, 1000, "was not written by korvel"},
      {"a part file of another length", [](ResumeState&) {}, 999,
       "was written for a part file of 1000 bytes, not 999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ResumeState s = own;
    c.change(s);
    EXPECT_EQ(not_korvels_state(s, c.part_length), c.why);
  }
  // Where the files lie is no field: the same state read from a copy elsewhere is korvel's.
  auto text = serialize_resume_state(own);
  ASSERT_TRUE(text);
  auto copy = parse_resume_state(*text, "/elsewhere/f.krv.json");
  ASSERT_TRUE(copy);
  EXPECT_EQ(not_korvels_state(*copy, 1000), std::nullopt);
}

// A single stream's state restarts whatever its part file holds: its length is no part of the seal's claim.
TEST(ResumeCheck, ASingleStreamStateClaimsNoPartFileLength) {
  ResumeState st = sealed_state();
  st.unknown_size = true;
  st.size = 0;
  st.segments.clear();
  st = with_seal(st);
  EXPECT_EQ(not_korvels_state(st, 12345), std::nullopt);
}

// Without a usable key nothing can be judged, and nothing is continued: the
// reason names what is wrong with the key. States written then carry no seal.
TEST(ResumeCheck, WithoutAKeyNoStateIsKorvels) {
  const ResumeState own = sealed_state();
  install_resume_key_loader([] { return ResumeKey{{}, "/h/resume.key is a symbolic link"}; });
  EXPECT_EQ(not_korvels_state(own, 1000), "cannot be checked: /h/resume.key is a symbolic link");
  EXPECT_FALSE(with_seal(own).seal);
  test::use_test_resume_key();
  EXPECT_EQ(not_korvels_state(own, 1000), std::nullopt);
}

// The line names what is true of a state that is not continued: another
// home's key sealed it, this key sealed it before segments carried the
// digests of their bytes, an earlier version wrote it unsealed beside another
// part file than the one it names, or nobody with a key wrote it as it is.
TEST(ResumeCheck, TheLineNamesWhoWroteAState) {
  const std::string other_key(kResumeKeyBytes, 'q');
  // As the version before the digests sealed it under the test key.
  const std::string before_digests = R"({
  "version": 1,
  "url": "http://h/f",
  "final_url": "http://h/f",
  "dest": "/d/f",
  "size": 1000,
  "validators": {
    "etag": "\"a\"",
    "etag_host": null,
    "last_modified": null
  },
  "segments": [
    {
      "start": 0,
      "cursor": 10,
      "end": 500
    },
    {
      "start": 500,
      "cursor": 600,
      "end": 1000
    }
  ],
  "content_type": null,
  "checksum": null,
  "suggested_name": "f",
  "seal": "hmac-sha256:79714c8aeb6f466a7b0821e417bcf28fde14b05b66fc4eba32e152b299ed52ed"
})";
  const FileIdentity part{7, 42};
  const struct {
    const char* label;
    std::function<ResumeState()> state;
    std::optional<FileIdentity> part;
    std::optional<std::string> why;
  } cases[] = {
      {"sealed here", [] { return sealed_state(); }, part, std::nullopt},
      {"sealed under another home",
       [&] {
         ResumeState s = sealed_state();
         s.key_id = key_id_of(other_key);
         s.seal = seal_of(s, other_key);
         return s;
       },
       part, "was sealed under another korvel home"},
      {"sealed by this key before the digests", [&] { return *parse_resume_state(before_digests, ""); }, part,
       "was written by an earlier version of korvel"},
      {"an earlier version's, naming this part file",
       [&] {
         ResumeState s = sealed_state();
         s.seal.reset();
         s.key_id.reset();
         s.part_file = part;
         return s;
       },
       part, std::nullopt},
      {"an earlier version's, naming another part file",
       [&] {
         ResumeState s = sealed_state();
         s.seal.reset();
         s.key_id.reset();
         s.part_file = FileIdentity{7, 43};
         return s;
       },
       part, "was written by an earlier version of korvel"},
      {"altered after this key sealed it",
       [] {
         ResumeState s = sealed_state();
         s.segments[0].cursor = 11;
         return s;
       },
       part, "was not written by korvel"},
      {"a seal of another key under this key's id",
       [&] {
         ResumeState s = sealed_state();
         s.seal = seal_of(s, other_key);
         return s;
       },
       part, "was not written by korvel"},
      {"no seal", [] {
         ResumeState s = sealed_state();
         s.seal.reset();
         return s;
       },
       part, "was not written by korvel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(not_korvels_state(c.state(), 1000, c.part), c.why);
  }
}

// A state the digests of whose bytes are sealed: changing one is altering it.
TEST(ResumeCheck, TheSealCoversTheDigestsOfTheSavedBytes) {
  ResumeState s = sealed_state();
  ASSERT_EQ(not_korvels_state(s, 1000), std::nullopt);
  s.segments[1].digest ^= 1;
  EXPECT_EQ(not_korvels_state(s, 1000), "was not written by korvel");
}

// A key that cannot be had says what would give one: a home where none can
// be made (read-only, full, or not a directory) is to be made writable or
// another named; a file at the key's name that is no key is to be moved
// away. The line of a state that cannot be checked carries it.
TEST(ResumeCheck, AKeyThatCannotBeHadSaysWhatToDo) {
  test::TempDir dir;
  test::write_file(dir / "home", "a file where the home would be");
  const ResumeKey no_home = resume_key_in(dir / "home" / "resume.key");
  EXPECT_TRUE(no_home.secret.empty());
  EXPECT_EQ(no_home.remedy, "korvel keeps its key in its home: make " + (dir / "home").string() +
                                " writable (with free space), or set KORVEL_HOME to a directory that is");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "resume.key");
  const ResumeKey linked = resume_key_in(dir / "resume.key");
  EXPECT_TRUE(linked.secret.empty());
  EXPECT_EQ(linked.remedy, "move " + (dir / "resume.key").string() + " away, and korvel makes a new one");

  const ResumeState own = sealed_state();
  install_resume_key_loader([&] { return no_home; });
  EXPECT_EQ(not_korvels_state(own, 1000),
            "cannot be checked: " + no_home.unusable + " (" + no_home.remedy + ")");
  test::use_test_resume_key();
}

// A leftover state replacement is the download's own only when korvel sealed
// it for that URL; a name or an inode proves nothing.
TEST(ResumeCheck, OwnStateOfAURLByItsContent) {
  const std::string own = *serialize_resume_state(sealed_state());
  EXPECT_TRUE(is_own_state_of(own, "http://h/f"));
  EXPECT_FALSE(is_own_state_of(own, "http://h/other"));
  ResumeState unsealed = sealed_state();
  unsealed.seal.reset();
  EXPECT_FALSE(is_own_state_of(*serialize_resume_state(unsealed), "http://h/f"));
  EXPECT_FALSE(is_own_state_of("notes of an archive", "http://h/f"));
  EXPECT_FALSE(is_own_state_of("", "http://h/f"));
}

TEST(PartFile, LockIsExclusiveWritesLandAtTheirOffsets) {
  test::TempDir dir;
  const auto path = dir.path() / "f.krv.part";
  auto first = PartFile::open_locked(path);
  ASSERT_TRUE(first) << first.error().text();
  auto second = PartFile::open_locked(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), OutcomeKind::Failure);
  EXPECT_NE(second.error().message().find("in use by another transfer"), std::string::npos);

  ASSERT_TRUE(first->set_length(10));
  ASSERT_TRUE(first->write_at("xyz", 3, 5));
  ASSERT_TRUE(first->write_at("ab", 2, 0));
  EXPECT_EQ(*first->length(), 10u);
  auto dup = first->duplicate();
  ASSERT_TRUE(dup);
  EXPECT_TRUE((*dup)->sync());
  EXPECT_EQ(test::read_file(path), std::string("ab\0\0\0xyz\0\0", 10));
  ASSERT_TRUE(first->set_length(4));
  EXPECT_EQ(std::filesystem::file_size(path), 4u);

  // Other descriptors of the file, opened and closed while the lock is held (the
  // refused open above, a reader, the duplicate), leave the lock in place.
  { std::ifstream reader(path, std::ios::binary); }
  dup->reset();
  EXPECT_FALSE(PartFile::open_locked(path));

  // The lock goes with the last descriptor of the open file.
  *first = PartFile();
  EXPECT_TRUE(PartFile::open_locked(path));
}

TEST(PartFile, OsErrorText) {
  const Outcome e = os_error(28);
  EXPECT_EQ(e.kind(), OutcomeKind::Io);
  EXPECT_EQ(e.message(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace korvel
