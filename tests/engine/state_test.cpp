// The resume-state file: byte-exact writer, strict reader, validators.
#include "engine/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "engine/resume_seal.h"
#include "support/temp_dir.h"
#include "support/test_resume_key.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The build passes in the source directory, so the golden files are found whatever the working
// directory is. The two tests that read them work from both ends: one serializes a record built
// here and compares the bytes, the other parses the files and writes them again. A change of the
// format therefore needs new golden files as well as changes here.
const fs::path kData = fs::path(KORVEL_TEST_SOURCE_DIR) / "engine" / "data";

// Its strings hold what a JSON writer must escape or pass through with care: quotes, a backslash,
// a tab, the control byte 0x01 and a two-byte UTF-8 letter. The golden file spells out the result,
// so changing a value here means changing that file too.
ResumeState full_record() {
  ResumeState s;
  s.url = "https://example.com/files/big.iso";
  s.final_url = "https://cdn.example.net/big.iso?sig=a%20b";
  s.dest = "/downloads/big \"v2\"\\\xc3\xa9.iso";
  s.size = 1048576;
  s.validators = {"\"abc\"", "cdn.example.net", std::nullopt};
  // Each entry is start, cursor, end. The first is partly done, at 4096 of 524288; the second has
  // its cursor at its end, so nothing is left of it. Together they cover the size of 1048576 with
  // no gap.
  s.segments = {{0, 4096, 524288}, {524288, 1048576, 1048576}};
  s.content_type = "application/octet-stream";
  Hash h{HashAlgo::Sha256, {}};
  // Eight rounds of four bytes give the 32 bytes of a SHA-256 digest. The 0x00 and 0x10 show that
  // each byte is written as two hex digits, zeros kept.
  for (int i = 0; i < 8; ++i) h.value.insert(h.value.end(), {0x00, 0xff, 0x10, 0xab});
  s.checksum = h;
  s.used_agent_fallback = s.final_get = s.browser_like = s.unknown_size = true;
  s.suggested_name = "big\tname\x01.iso";
  // An unset entry between two set ones makes the writer show how it puts down a gap.
  s.version_texts = {"W/\"abc\"", std::nullopt, "Sun, 06 Nov 1994 08:49:37 GMT"};
  return s;
}

// Everything not set here keeps its default, so there are no segments and no checksum. It differs
// plainly from full_record(), which lets the tests below tell by comparison which of the two a
// file holds.
ResumeState single_stream_record() {
  ResumeState s;
  s.url = s.final_url = "http://127.0.0.1:8080/stream";
  s.dest = "out/stream.bin";
  s.unknown_size = true;
  return s;
}

// serialize_resume_state() gives the record without key id or seal; write_resume_state() adds
// those, as the round trip below shows.
TEST(ResumeStateFile, WriterMatchesGoldenFiles) {
  const std::vector<std::pair<ResumeState, std::string>> cases = {
      {full_record(), "resume_state_full.json"},
      {single_stream_record(), "resume_state_single_stream.json"}};
  for (const auto& [record, name] : cases) {
    SCOPED_TRACE(name);
    auto text = serialize_resume_state(record);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, test::read_file(kData / name));
    // The text ends at the closing brace with no newline after it. The round trip below counts on
    // this when it inserts two bytes from the end.
    EXPECT_EQ(text->back(), '}');
  }
}

TEST(ResumeStateFile, GoldenFilesRoundTripByteForByte) {
  TempDir dir;
  for (const char* name : {"resume_state_full.json", "resume_state_single_stream.json"}) {
    SCOPED_TRACE(name);
    auto read = read_resume_state(kData / name);
    ASSERT_TRUE(read) << read.error().message();
    const fs::path out = dir / "x.krv.json";
    ASSERT_TRUE(write_resume_state(*read, out));
    // The same bytes, korvel's key id and seal after the last field.
    std::string golden = test::read_file(kData / name);
    // The golden text ends in a newline and a brace, so two bytes before its end is just behind
    // the last field's value. The comma inserted there continues the object, and the old ending
    // closes it again.
    golden.insert(golden.size() - 2, ",\n  \"key_id\": \"" + key_id_of(test::test_resume_secret()) +
                                         "\",\n  \"seal\": \"" + seal_of(*read, test::test_resume_secret()) + "\"");
    EXPECT_EQ(test::read_file(out), golden);
    auto again = read_resume_state(out);
    ASSERT_TRUE(again);
    // The record parsed from the golden file has no seal, but the one read back does, so the
    // expected value must be sealed first.
    EXPECT_EQ(*again, with_seal(*read));
  }
}

// The second write lands on a file that already exists, so this also checks that a write replaces
// the old record whole.
TEST(ResumeStateFile, WriteLeavesNoTemporaryBehind) {
  TempDir dir;
  const fs::path target = dir / "f.krv.json";
  ASSERT_TRUE(write_resume_state(full_record(), target));
  ASSERT_TRUE(write_resume_state(single_stream_record(), target));
  std::size_t entries = 0;
  // Only the number of entries matters: the target alone makes one, and a temporary left by either
  // write would make it two.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(*read_resume_state(target), with_seal(single_stream_record()));
}

TEST(ResumeStateFile, FailedWriteRemovesItsTemporaryAndKeepsTheOldFile) {
  TempDir dir;
  const fs::path target = dir / "f.krv.json";
  ASSERT_TRUE(write_resume_state(single_stream_record(), target));
  // A directory where the rename must land makes the last step fail after the
  // temporary file was written.
  const fs::path blocked = dir / "blocked.krv.json";
  // A regular file cannot be renamed onto a directory, and the file put inside keeps the directory
  // from being removed as an empty one.
  fs::create_directory(blocked);
  test::write_file(blocked / "keep", "x");
  Status st = write_resume_state(full_record(), blocked);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), OutcomeKind::Io);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // A temporary is known here only by ".tmp-" in its name. If the writer names them otherwise,
    // change this too, or the loop passes whatever was left behind.
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(*read_resume_state(target), with_seal(single_stream_record()));
}

// The byte 0xff occurs nowhere in valid UTF-8, so the path cannot be put into JSON. The directory
// must still be empty afterwards: the text has to be built before a temporary is created.
TEST(ResumeStateFile, DestThatIsNotUtf8FailsBeforeAnyFileIsTouched) {
  TempDir dir;
  ResumeState s = single_stream_record();
  s.dest = "bad\xff.bin";
  Status st = write_resume_state(s, dir / "s.krv.json");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), OutcomeKind::Io);
  EXPECT_EQ(st.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Both threads replace the same target fifty times with different records. Either may come last,
// so both results are right, but a mix of the two would fail to parse or equal neither.
TEST(ResumeStateFile, OverlappingWritesLeaveOneCompleteFile) {
  TempDir dir;
  const fs::path target = dir / "s.krv.json";
  // The result of a single write is ignored; what counts is the file left once both threads have
  // ended.
  std::thread a([&] { for (int i = 0; i < 50; ++i) (void)write_resume_state(full_record(), target); });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i) (void)write_resume_state(single_stream_record(), target);
  });
  a.join();
  b.join();
  auto read = read_resume_state(target);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(*read == with_seal(full_record()) || *read == with_seal(single_stream_record()));
}

// ---- reader ------------------------------------------------------------------

const std::string kHead =
    R"("version": 1, "url": "http://h/a", "final_url": "http://h/b", "dest": "d", "size": 10)";

// The name "S" stands in for the file's path, which is why the messages expected below begin with
// "S: ".
Result<ResumeState> parse(const std::string& text) { return parse_resume_state(text, "S"); }

struct ErrorCase {
  std::string text;
  std::string message;  // what follows "S: "; " at line {} column {}" is checked apart
  bool positioned = true;
};

// Each text has one fault to be named. Where several fields are missing, the first in field order
// is reported: a record with only a url complains of `version`. The wording is compared exactly,
// so a new message in the parser must be matched here.
TEST(ReadResumeState, ErrorTable) {
  // With this, kHead becomes the smallest complete record, so a fault added after it is the only
  // one.
  const std::string seg = R"("segments": [])";
  // Some cases sit right at a limit: 4294967296 is one more than a u32 holds, and a segment given
  // as an array needs all three elements. The 100000 open brackets must end in an error about
  // depth, not in a stack overflow.
  const std::vector<ErrorCase> cases = {
      {"{" + kHead + ", " + seg + ", \"url\": \"http://x/\"}", "duplicate field `url`"},
      {"{" + kHead + "}", "missing field `segments`"},
      {R"({"url": "http://h/a"})", "missing field `version`"},
      {"{" + kHead + ", " + seg + R"(, "validators": null})",
       "invalid type: null, expected struct Validators"},
      {"{" + kHead + ", " + seg + R"(, "checksum": {"algo": "sha256", "value": "00"}})",
       "unknown variant `sha256`, expected one of `Crc32`, `Md5`, `Sha1`, `Sha256`, `Sha512`"},
      {"{" + kHead + ", " + seg + R"(, "checksum": {"algo": "Sha256", "value": "abc"}})",
       "Odd number of digits"},
      {"{" + kHead + ", " + seg + R"(, "checksum": {"algo": "Sha256", "value": "0g"}})",
       "Invalid character 'g' at position 1"},
      {"{" + kHead + ", " + seg + R"(, "checksum": {"algo": "Sha256"}})", "missing field `value`"},
      {"{" + kHead + ", " + seg + R"(, "checksum": {"algo": "Md5", "algo": "Md5", "value": ""}})",
       "duplicate field `algo`"},
      {"{" + kHead + R"(, "segments": [[0, 5]]})",
       "invalid length 2, expected struct SavedSegment with 3 elements"},
      {"{" + kHead + R"(, "segments": [{"start": 0, "cursor": 5}]})", "missing field `end`"},
      {"{" + kHead + R"(, "segments": [{"start": -1, "cursor": 0, "end": 1}]})",
       "invalid value: integer `-1`, expected u64"},
      {"{" + kHead + R"(, "segments": [{"start": 0.5, "cursor": 0, "end": 1}]})",
       "invalid type: floating point `0.5`, expected u64"},
      {R"([1, "http://h/a", "http://h/b", "d", 10, {}, null])",
       "invalid length 7, expected struct ResumeState with 15 elements"},
      {"{" + kHead + ", " + seg + "} x", "trailing characters"},
      {"{" + kHead + ", " + seg + R"(, "unknown_size": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version": 1, "url": "no scheme here"})", "relative URL without a base"},
      {"", "EOF while parsing a value"},
      {R"({"skipped": )" + std::string(100000, '['), "recursion limit exceeded"},
      {"{" + kHead + ", " + R"("segments": [], "size": 3})", "duplicate field `size`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    // Bad content is a Failure, whereas a file that cannot be written gives Io.
    EXPECT_EQ(r.error().kind(), OutcomeKind::Failure);
    const std::string& m = r.error().message();
    // Only the start is compared, since the line and column differ from case to case; the next
    // test pins them exactly.
    EXPECT_TRUE(m.starts_with("S: " + c.message + " at line ")) << m;
    EXPECT_NE(m.find(" column "), std::string::npos) << m;
  }
}

TEST(ReadResumeState, ReportsLineAndColumnOfTheFault) {
  auto r = parse("{\n  \"version\": 1,\n  \"version\": 1\n}");
  ASSERT_FALSE(r);
  // Both counts start at 1. On the third line the key with its quotes fills columns 3 to 11 after
  // two spaces, so column 12 is the colon behind it.
  EXPECT_EQ(r.error().message(), "S: duplicate field `version` at line 3 column 12");
}

// The record is complete otherwise, so the version is the only reason to refuse it. Unlike the
// syntax errors, this message carries no line and column.
TEST(ReadResumeState, UnsupportedVersionNamesPathAndVersion) {
  auto r = parse(R"({"version": 2, "url": "http://h/a", "final_url": "http://h/b", "dest": "d",
                     "size": 0, "segments": []})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "S: unsupported version 2");
}

TEST(ReadResumeState, MissingFileNamesPathAndSystemText) {
  TempDir dir;
  auto r = read_resume_state(dir / "none.krv.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (dir / "none.krv.json").string() + ": No such file or directory");
}

// A state file that is no regular file is refused before a byte is read: a
// FIFO would block the open, a link to /dev/zero would never end. A file
// far longer than any state is refused after its cap; an empty one holds no
// record. Each refusal names the file.
TEST(ReadResumeState, RefusesWhatIsNoStateFile) {
  TempDir dir;
  const fs::path state = dir / "f.krv.json";
  // This is 16777216 bytes, the number in the refusal below; the case writes one byte more. Change
  // the two together.
  const std::size_t cap = std::size_t{16} << 20;
  const struct {
    std::string label;
    // The function must return void because ASSERT macros return without a value. A failed one
    // leaves only the function, and the loop goes on.
    std::function<void()> make;
    std::string refusal;  // after the path
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }, " is not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", state); }, " is a symbolic link"},
      {"link to a state", [&] { ASSERT_TRUE(write_resume_state(single_stream_record(), dir / "other"));
                                fs::create_symlink(dir / "other", state); },
       " is a symbolic link"},
      {"directory", [&] { fs::create_directories(state / "inside"); }, " is not a regular file"},
      {"over the cap", [&] { test::write_file(state, std::string(cap + 1, ' ')); },
       " is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case leaves something else under the same name, from a link to a directory with
    // content. remove_all() clears them all, and takes away a link without touching its target.
    fs::remove_all(state);
    c.make();
    // Both readers must refuse alike, with the same text and the same mark that is_refused_file()
    // recognizes.
    for (bool saved : {false, true}) {
      const Outcome error = saved ? read_saved_state(state).error() : read_resume_state(state).error();
      EXPECT_EQ(error.text(), "I/O error: " + state.string() + c.refusal);
      EXPECT_TRUE(is_refused_file(error));
    }
  }
  fs::remove_all(state);
  test::write_file(state, "");
  // An empty file is a success without a record for read_saved_state(), though parsing empty text
  // is an error in the table above.
  auto empty = read_saved_state(state);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(empty->has_value());
}

TEST(ReadResumeState, AcceptsTheLenientForms) {
  // Unknown keys holding objects are skipped at every level; the algorithm may be
  // a single-key object; the value reads in upper case; the array forms read.
  auto r = parse(R"({"extra": {"a": [1, {"b": null}]}, "version": 1, "url": "http://h/a",
      "final_url": "http://h/b", "dest": "d", "size": 10,
      "validators": {"etag": null, "x": {}},
      "segments": [{"start": 0, "cursor": 5, "end": 10, "more": [1, 2]}],
      "checksum": {"algo": {"Sha256": null}, "value": "00FF", "note": {}}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->segments, (std::vector<SavedSegment>{{0, 5, 10}}));
  ASSERT_TRUE(r->checksum);
  EXPECT_EQ(r->checksum->algo, HashAlgo::Sha256);
  // The hex is decoded whatever the algorithm: two bytes are read for Sha256 here, and none for
  // Md5 below.
  EXPECT_EQ(r->checksum->value, (std::vector<std::uint8_t>{0x00, 0xff}));
  EXPECT_EQ(r->validators, Validators{});
  EXPECT_FALSE(r->unknown_size);

  // In the array form the position names the field. Eleven of the fifteen elements are given and
  // the rest take defaults; the table above refuses seven, which end before the segments. The
  // validators, too, may stop after the tag, leaving the host unset.
  auto a = parse(R"([1, "http://h/a", "http://h/b", "d", 10, ["\"e\""], null, [[0, 5, 10]],
                     null, ["Md5", ""], true])");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->validators.etag, "\"e\"");
  EXPECT_FALSE(a->validators.etag_host);
  EXPECT_EQ(a->segments, (std::vector<SavedSegment>{{0, 5, 10}}));
  EXPECT_EQ(a->checksum, (Hash{HashAlgo::Md5, {}}));
  EXPECT_TRUE(a->used_agent_fallback);
  EXPECT_FALSE(a->final_get);

  // The validators may be left out altogether, yet an explicit null is refused in the table above.
  auto no_validators = parse("{" + kHead + R"(, "segments": []})");
  ASSERT_TRUE(no_validators);
  EXPECT_EQ(no_validators->validators, Validators{});
}

// Every state written carries korvel's seal, written last, read back as it
// was; the file is its user's alone (0600). A state of the earlier form, which
// named its part file by device and inode, still reads: that field is skipped.
TEST(ResumeStateFile, TheSealIsWrittenLastAndReadBack) {
  test::TempDir dir;
  ResumeState s = single_stream_record();
  s.seal = "hmac-sha256:stale";  // replaced by the writer
  const fs::path target = dir / "f.krv.json";
  ASSERT_TRUE(write_resume_state(s, target));
  const std::string text = test::read_file(target);
  const std::string seal = seal_of(s, test::test_resume_secret());
  // The 64 characters after the prefix are the 32 bytes of an HMAC-SHA256 in hex.
  EXPECT_EQ(seal.size(), std::string("hmac-sha256:").size() + 64);
  EXPECT_TRUE(text.ends_with(",\n  \"seal\": \"" + seal + "\"\n}")) << text;
  auto back = read_resume_state(target);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->seal, seal);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so none of those
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto earlier = parse("{" + kHead + R"(, "segments": [], "part_file": {"device": 1}})");
  ASSERT_TRUE(earlier) << earlier.error().message();
  // Parsing does not ask for a seal: a record without one reads, with the field unset.
  EXPECT_FALSE(earlier->seal);
}

// The single older field is sorted by its form: a strong tag becomes the etag, with the host taken
// from the record's own URL, a date becomes last_modified, and a weak tag gives nothing. Where
// `validators` is present too, it wins and the older value is not merged in. Either way the older
// field is empty afterwards, so later code has one place to look.
TEST(ReadResumeState, OlderValidatorFieldIsConvertedThenDropped) {
  struct Case {
    std::string validator_json;
    std::string extra;
    Validators expected;
  };
  const std::vector<Case> cases = {
      {R"("\"tag\"")", "", {"\"tag\"", "h", std::nullopt}},
      {R"("Sun, 06 Nov 1994 08:49:37 GMT")", "", {std::nullopt, std::nullopt,
                                                   "Sun, 06 Nov 1994 08:49:37 GMT"}},
      {R"("W/\"x\"")", "", {}},
      {R"("\"tag\"")", R"(, "validators": {"last_modified": "L"})", {std::nullopt, std::nullopt, "L"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validator_json);
    auto r = parse("{" + kHead + R"(, "segments": [], "validator": )" + c.validator_json +
                   c.extra + "}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->validators, c.expected);
    EXPECT_FALSE(r->validator);
  }
}

// ---- validators from headers -------------------------------------------------

TEST(ValidatorsFromHeaders, Table) {
  using O = std::optional<std::string>;
  const O lm = "Sun, 06 Nov 1994 08:49:37 GMT";
  // One second after lm, the smallest distance at which Last-Modified counts as older than Date.
  // With equal times it is dropped, as the file could have changed again within that second.
  const O date_later = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct Case {
    std::string name;
    O etag, last_modified, date, host;
    Validators expected;
  };
  // A tag that is weak or malformed clears everything, even a Last-Modified that would do by
  // itself. Dates are compared as times across their three forms, but the text is kept as it came.
  // 6 November 1994 was a Sunday, so "Mon" makes the date invalid. A host is kept only beside a
  // tag, and an empty host stays distinct from none.
  const std::vector<Case> cases = {
      {"strong tag trimmed", "  \"abc\" ", {}, {}, "h", {"\"abc\"", "h", {}}},
      {"weak tag clears all", "W/\"abc\"", lm, date_later, "h", {}},
      {"quote inside clears all", "\"a\"b\"", lm, date_later, "h", {}},
      {"lone quote clears all", "\"", lm, date_later, "h", {}},
      {"last-modified a second older than date", {}, lm, date_later, "h", {{}, {}, lm}},
      {"last-modified equal to date", {}, lm, lm, {}, {}},
      {"no date", {}, lm, {}, {}, {}},
      {"rfc850 and asctime dates", {}, "Sunday, 06-Nov-94 08:49:37 GMT",
       "Sun Nov  6 08:49:38 1994", {}, {{}, {}, "Sunday, 06-Nov-94 08:49:37 GMT"}},
      {"wrong weekday is no date", {}, "Mon, 06 Nov 1994 08:49:37 GMT", date_later, {}, {}},
      {"host without etag", {}, {}, {}, "h", {}},
      {"empty host kept with etag", "\"t\"", {}, {}, "", {"\"t\"", "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validators_from_headers(c.etag, c.last_modified, c.date, c.host), c.expected);
  }
}

}  // namespace
}  // namespace korvel
