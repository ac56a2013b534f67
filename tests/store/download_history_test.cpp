// The download history: recording with trim and rounding, listing, and the one-time
// import of history.json.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "store/download_history.h"
#include "store/legacy_import.h"
#include "store/schema.h"
#include "store_fixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::raw_column;
using test::raw_exec;
using test::raw_open;
using test::write_file;

// Fills in a valid row; id and timestamp stay at their defaults because recording assigns both
// itself. The default duration of 1.0 is unchanged by rounding, so whole entries can be compared
// after a round trip.
HistoryEntry entry(std::string target, double duration = 1.0) {
  HistoryEntry e;
  e.target = std::move(target);
  e.type = "direct";
  e.filename = "f.bin";
  e.path = "/tmp/f.bin";
  e.size = 1234;
  e.duration = duration;
  return e;
}

class HistoryTest : public test::StoreTest {};

TEST_F(HistoryTest, KeepsTheNewestFiftyRows) {
  HistoryStore store = open_store();
  // The 51st download goes one past the limit, so its trim drops id 1 and leaves ids 51 down to 2.
  for (int i = 1; i <= 51; ++i) {
    ASSERT_TRUE(record_download(store, entry("t" + std::to_string(i))).ok());
  }
  // The limit asked for is above fifty, so the count shows what the trim left and not where the
  // listing stopped.
  auto rows = list_downloads(store, 100);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 50u);
  EXPECT_EQ(rows->front().id, 51);
  EXPECT_EQ(rows->front().target, "t51");
  EXPECT_EQ(rows->back().id, 2);
}

// The trim keeps the newest rows by id whatever lies between the ids: rows
// past the limit from an import, gaps left by deletions, or fewer rows than
// the limit (nothing goes).
TEST_F(HistoryTest, TrimKeepsTheNewestRowsByIdAcrossGaps) {
  struct Case {
    const char* name;
    int rows_before;        // inserted directly, ids 1..n
    const char* gaps;       // deleted before the download
    std::size_t kept;       // rows after the download
    std::int64_t oldest;    // the smallest id kept
  };
  // The new row takes id n + 1 and the newest fifty stay. With 80 rows it is 81, so 81 down to 32
  // remain. With 75, 70 and 60 deleted, the fifty reach three ids lower, to 29. With the even ids
  // deleted, 40 odd ones and the new row make 41, under the limit, so id 1 survives.
  const Case cases[] = {
      {"fewer than the limit", 10, "", 11, 1},
      {"exactly the limit", 50, "", 50, 2},
      {"many past the limit", 80, "", 50, 32},
      {"gaps among the newest", 80, "id IN (75, 70, 60)", 50, 29},
      {"gaps everywhere", 80, "id % 2 = 0", 41, 1},
  };
  HistoryStore store = open_store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = raw_open(db_path());
      raw_exec(*conn, "DELETE FROM downloads");
      // AUTOINCREMENT remembers the highest id in sqlite_sequence even after the table is emptied.
      // Without this delete the ids of the next case would carry on from the last one, and the
      // expected ids would be wrong.
      raw_exec(*conn, "DELETE FROM sqlite_sequence WHERE name = 'downloads'");
      for (int i = 0; i < c.rows_before; ++i) {
        // Inserting directly bypasses the trim in record_download; otherwise 80 rows could never
        // stand in the table.
        raw_exec(*conn,
                 "INSERT INTO downloads (timestamp, target, type, filename, path, size, duration, success) "
                 "VALUES ('t', 'x', 'direct', 'f', 'p', 1, 1.0, 1)");
      }
      if (*c.gaps != '\0') raw_exec(*conn, std::string("DELETE FROM downloads WHERE ") + c.gaps);
    }
    ASSERT_TRUE(record_download(store, entry("new")).ok());
    auto rows = list_downloads(store, 1000);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(rows->size(), c.kept);
    EXPECT_EQ(rows->front().target, "new");
    // The id follows the highest one ever given, not the highest one present: in the last case row
    // 80 is deleted, yet the new row is 81.
    EXPECT_EQ(rows->front().id, c.rows_before + 1);
    EXPECT_EQ(rows->back().id, c.oldest);
  }
}

// A trim that fails keeps the new row, whether its error ends only the
// statement or the whole transaction (a full disk or an I/O error does that;
// a trigger raising ROLLBACK stands in for them). The error is reported, and
// no transaction is left open: the next download trims again.
TEST_F(HistoryTest, FailedTrimKeepsTheNewRow) {
  const struct {
    const char* raise;
    const char* error;
  } cases[] = {
      {"RAISE(ABORT, 'trim refused')", "sqlite error: trim refused"},
      {"RAISE(ROLLBACK, 'trim rolled back')", "sqlite error: trim rolled back"},
  };
  HistoryStore store = open_store();
  // With room for one row, each further download has something to delete. The trigger below fires
  // per deleted row, so a trim with nothing to remove would not fail.
  store.keep = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raise);
    // Recorded before the trigger exists, so its trim works. In the second round it also removes
    // the "next" row left by the first, and both rounds start from "old" alone.
    ASSERT_TRUE(record_download(store, entry("old")).ok());
    {
      auto conn = raw_open(db_path());
      raw_exec(*conn, std::string("CREATE TRIGGER no_trim BEFORE DELETE ON downloads BEGIN SELECT ") +
                          c.raise + "; END");
    }
    auto st = record_download(store, entry("new"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.error);
    {
      // A separate connection sees only committed rows, so finding "new" here shows that the
      // insert was committed although the call reported an error.
      auto conn = raw_open(db_path());
      EXPECT_EQ(raw_column(*conn, "SELECT target FROM downloads ORDER BY id"),
                (std::vector<std::string>{"old", "new"}));
      raw_exec(*conn, "DROP TRIGGER no_trim");
    }
    ASSERT_TRUE(record_download(store, entry("next")).ok());
    auto rows = list_downloads(store, 10);
    ASSERT_TRUE(rows.ok());
    // The next trim catches up on the failed one: it removes both "old" and "new", not just one
    // row.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().target, "next");
  }
}

TEST_F(HistoryTest, RoundsTheDurationToHundredthsWithTiesToEven) {
  struct Case {
    double in;
    double stored;
  };
  // 0.125, 0.375 and 0.625 are exact in binary, so they are true ties: 12.5 goes to 12, 37.5 to 38
  // and 62.5 to 62. Rounding halves away from zero would give 0.13 and 0.63, and cutting off would
  // give 0.37. The negative case mirrors the first.
  const Case cases[] = {{0.125, 0.12}, {0.375, 0.38}, {0.625, 0.62}, {2.0, 2.0},
                        {1.234, 1.23}, {2.5, 2.5},    {0.005, 0.0},  {-0.125, -0.12}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(round_duration(c.in), c.stored) << c.in;
  }
  HistoryStore store = open_store();
  ASSERT_TRUE(record_download(store, entry("a", 0.125)).ok());
  auto rows = list_downloads(store, 1);
  ASSERT_TRUE(rows.ok());
  EXPECT_DOUBLE_EQ(rows->at(0).duration, 0.12);
}

TEST_F(HistoryTest, WritesEveryFieldAndStampsTheTimeOfTheWrite) {
  HistoryStore store = open_store();
  HistoryEntry e = entry("https://h/x.iso");
  // This id and the timestamp below are bait: the store must ignore both and use its own id and
  // the clock's time.
  e.id = 999;
  e.timestamp = "1999-01-01 00:00:00";
  e.adb = true;
  e.success = false;
  e.sha256 = "abc";
  e.size = std::numeric_limits<std::int64_t>::max();
  clock_->set_local("2024-06-02 08:09:10");
  ASSERT_TRUE(record_download(store, e).ok());
  ASSERT_TRUE(record_download(store, entry("second")).ok());

  auto rows = list_downloads(store, 15);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).target, "second");
  // An absent digest must come back as absent, not as an empty string.
  EXPECT_EQ(rows->at(0).sha256, std::nullopt);
  // Comparing the whole entry, with only the two assigned fields replaced, catches any compared
  // field that is lost or swapped on the way through the database. The listing is newest first, so
  // the first download is at index 1.
  HistoryEntry expected = e;
  expected.id = 1;
  expected.timestamp = "2024-06-02 08:09:10";
  EXPECT_EQ(rows->at(1), expected);
}

TEST_F(HistoryTest, ListLimitZeroGivesOneRow) {
  HistoryStore store = open_store();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_download(store, entry("t")).ok());
  // A limit of zero is raised to one. The largest size_t, at the other end, does not fit SQLite's
  // signed 64-bit integers and must still list every row.
  EXPECT_EQ(list_downloads(store, 0)->size(), 1u);
  EXPECT_EQ(list_downloads(store, std::numeric_limits<std::size_t>::max())->size(), 3u);
}

TEST_F(HistoryTest, RowOfUnexpectedTypeFailsTheWholeList) {
  HistoryStore store = open_store();
  ASSERT_TRUE(record_download(store, entry("good")).ok());
  {
    auto conn = raw_open(db_path());
    // An INTEGER column in SQLite keeps text that does not look like a number as text, so the
    // insert succeeds and the mismatch shows only when the row is read.
    raw_exec(*conn,
             "INSERT INTO downloads (timestamp, target, type, filename, path, size) "
             "VALUES ('t', 'x', 'direct', 'f', 'p', 'not a number')");
  }
  auto rows = list_downloads(store, 10);
  // The good row is not returned either: one unreadable row turns the whole result into an error
  // instead of a shortened list.
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), OutcomeKind::Failure);
  EXPECT_EQ(rows.error().text().rfind("sqlite error: invalid column type Text", 0), 0u)
      << rows.error().text();
}

TEST_F(HistoryTest, NotANumberDurationIsRefusedNotStoredAsSuccess) {
  HistoryStore store = open_store();
  // SQLite stores a NaN bound as a double as NULL, so the column's NOT NULL constraint is what
  // refuses the row.
  auto st = record_download(store, entry("nan", std::numeric_limits<double>::quiet_NaN()));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "sqlite error: NOT NULL constraint failed: downloads.duration");
  EXPECT_TRUE(list_downloads(store, 10)->empty());
}

// The legacy import, on a connection of its own.
class ImportTest : public test::StoreTest {
 protected:
  // Applies the schema alone, without opening a store, which would run the import itself and set
  // the mark before a case could prepare its file.
  void SetUp() override {
    conn_ = Connection::open_in_memory().value();
    ASSERT_TRUE(apply_schema(*conn_).ok());
    json_ = dir_.path() / "history.json";
  }
  DbResult<std::optional<std::string>> import() { return import_history_json(*conn_, json_, *clock_); }
  std::vector<std::string> column(const std::string& sql) { return raw_column(*conn_, sql); }
  // Gives an empty vector when there is no mark, so a missing mark differs from one with another
  // value.
  std::vector<std::string> mark() {
    return column("SELECT value FROM schema_meta WHERE key = 'json_migrated'");
  }

  std::unique_ptr<Connection> conn_;
  fs::path json_;
};

TEST_F(ImportTest, InsertsFromLastToFirstWithItsCoercions) {
  // Items that are not objects are skipped. Sizes are cut toward zero (1.9 to 1, -2.7 to -2) and
  // capped at the largest signed 64-bit value. Flags go by truthiness: 0, null, "" and {} are
  // false, "yes" and [0] are true. A missing success counts as true, but an explicit null as
  // false.
  write_file(json_, R"([
    {"target": "A", "size": 1.9, "success": 0, "duration": 1.234, "sha256": "ff"},
    "a string", 5, null, [1, 2],
    {"target": null, "adb": "yes", "size": 18446744073709551615, "type": "stream"},
    {"target": 7, "adb": "", "success": null, "size": -2.7, "duration": "slow",
     "timestamp": "2020-01-01 00:00:00", "filename": {"b": 1, "a": [true]}, "sha256": 5},
    {"target": "C", "success": [0], "adb": {}, "size": "big", "path": false}
  ])");
  ASSERT_TRUE(import().ok());
  // Joining with || yields NULL if any part is NULL, hence the ifnull around sha256. The file's
  // first item, A, comes out last: it is inserted last and gets the highest id. Its duration stays
  // 1.234, since the import does not round as recording does.
  EXPECT_EQ(column("SELECT target || '|' || type || '|' || filename || '|' || path || '|' || "
                   "size || '|' || duration || '|' || success || '|' || adb || '|' || "
                   "ifnull(sha256, 'NULL') || '|' || timestamp FROM downloads ORDER BY id"),
            (std::vector<std::string>{
                "C|direct|-|false|0|0.0|1|0|NULL|2024-05-01 13:45:09",
                "7|direct|{\"a\":[true],\"b\":1}|-|-2|0.0|0|0|NULL|2020-01-01 00:00:00",
                "-|stream|-|-|9223372036854775807|0.0|1|1|NULL|2024-05-01 13:45:09",
                "A|direct|-|-|1|1.234|0|0|ff|2024-05-01 13:45:09",
            }));
  EXPECT_EQ(mark(), std::vector<std::string>{"1"});
}

TEST_F(ImportTest, RunsOnceAndLeavesTheFileAlone) {
  write_file(json_, R"([{"target": "first"}])");
  ASSERT_TRUE(import().ok());
  // The content changes between the calls, so a second import would show up as a "second" row.
  write_file(json_, R"([{"target": "second"}])");
  ASSERT_TRUE(import().ok());
  EXPECT_EQ(column("SELECT target FROM downloads"), std::vector<std::string>{"first"});
  EXPECT_EQ(test::read_file(json_), R"([{"target": "second"}])");
}

TEST_F(ImportTest, AMarkOtherThanOneDoesNotCountAsDone) {
  raw_exec(*conn_, "INSERT INTO schema_meta (key, value) VALUES ('json_migrated', 'true')");
  write_file(json_, R"([{"target": "again"}])");
  ASSERT_TRUE(import().ok());
  EXPECT_EQ(column("SELECT target FROM downloads"), std::vector<std::string>{"again"});
  EXPECT_EQ(mark(), std::vector<std::string>{"1"});
}

TEST_F(ImportTest, UnusableFilesImportNothingAndSetTheMark) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"missing", std::nullopt},
      {"object", R"({"target": "x"})"},
      {"unparsable", "[{\"target\": "},
      {"not utf-8", "[{\"target\": \"\xff\"}]"},
      {"empty", ""},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    // Without the mark removed, every case after the first would be skipped as already done and
    // pass without testing its file.
    raw_exec(*conn_, "DELETE FROM schema_meta WHERE key = 'json_migrated'");
    fs::remove(json_);
    if (content) write_file(json_, *content);
    ASSERT_TRUE(import().ok());
    EXPECT_TRUE(column("SELECT id FROM downloads").empty());
    EXPECT_EQ(mark(), std::vector<std::string>{"1"});
  }
}

// A history.json past a bound is not read further: it is moved to the first
// free set-aside name, nothing is imported, the import is marked done, and the
// line for the user says so. A file at the bounds is imported.
TEST_F(ImportTest, AFilePastItsBoundsIsSetAsideAndTheHistoryStartsEmpty) {
  // Builds a JSON array of n copies of a row: three of "0" give [0,0,0].
  auto rows = [](std::size_t n, const std::string& row) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + row;
    return text + "]";
  };
  const std::size_t entries = kMaxLegacyHistoryEntries;
  const std::size_t values = kMaxLegacyHistoryValues;
  // Each refused file is meant to break the bound named in its message: the padded one is a valid
  // empty array two bytes too long. The last has 10000 entries, each an object, an array and 17
  // numbers, so 190001 values with the outer array, still under 200000.
  const struct {
    std::string name;
    std::function<void()> make;
    std::string why;  // empty: imported
    std::size_t imported;
  } cases[] = {
      {"6 GiB, sparse", [&] {
         write_file(json_, "");
         // Extends the file without writing data, so it takes next to no disk space, while reading
         // it whole would need 6 GiB of memory. The shift is done in 64 bits because the result
         // does not fit an int.
         fs::resize_file(json_, std::uint64_t{6} << 30);
       },
       "larger than 16777216 bytes", 0},
      {"just over the size", [&] { write_file(json_, "[" + std::string(kMaxLegacyHistoryBytes, ' ') + "]"); },
       "larger than 16777216 bytes", 0},
      {"one entry too many", [&] { write_file(json_, rows(entries + 1, "{}")); }, "more than 10000 entries", 0},
      {"200000 rows of {}", [&] { write_file(json_, rows(200000, "{}")); }, "more than 10000 entries", 0},
      {"one row of many values", [&] { write_file(json_, "[" + rows(values, "0") + "]"); },
       "more than 200000 JSON values", 0},
      {"nesting far past the parser's depth", [&] { write_file(json_, std::string(values + 1, '[')); },
       "more than 200000 JSON values", 0},
      {"at the bounds", [&] { write_file(json_, rows(entries, "{\"a\": " + rows(17, "0") + "}")); }, "", entries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_exec(*conn_, "DELETE FROM schema_meta WHERE key = 'json_migrated'; DELETE FROM downloads;");
    for (const char* name : {"history.json", "history.json.bad", "history.json.bad.2"}) fs::remove(dir_.path() / name);
    // Occupies the first set-aside name, so the file has to go to history.json.bad.2 and this
    // older copy must survive.
    write_file(dir_.path() / "history.json.bad", "an older copy");
    c.make();
    auto note = import();
    ASSERT_TRUE(note.ok()) << note.error().message;
    EXPECT_EQ(column("SELECT count(*) FROM downloads"), std::vector<std::string>{std::to_string(c.imported)});
    EXPECT_EQ(mark(), std::vector<std::string>{"1"});
    EXPECT_EQ(test::read_file(dir_.path() / "history.json.bad"), "an older copy");
    if (c.why.empty()) {
      // An imported file produces no line for the user and stays where it was.
      EXPECT_FALSE(note.value());
      EXPECT_TRUE(fs::exists(json_));
      continue;
    }
    const fs::path bad = dir_.path() / "history.json.bad.2";
    EXPECT_EQ(note.value().value_or(""),
              json_.string() + " not imported (" + c.why + "): set aside as " + bad.string() +
                  "; the history starts empty");
    EXPECT_FALSE(fs::exists(json_));
    EXPECT_TRUE(fs::exists(bad));
  }
}

TEST_F(HistoryTest, OpeningImportsTheFileBesideTheDatabase) {
  fs::create_directories(home());
  // The file has to be there before the store is opened, as opening runs the import and then marks
  // it done.
  write_file(home() / "history.json", R"([{"target": "A"}, {"target": "B"}, {"target": "C"}])");
  HistoryStore store = open_store();
  auto rows = list_downloads(store, 15);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->at(0).target, "A");  // inserted last: highest id
  EXPECT_EQ(rows->at(2).target, "C");
}

}  // namespace
}  // namespace korvel
