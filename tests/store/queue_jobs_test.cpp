// The job queue: insert with clamping and trimming, ordering, status changes by ids
// and all, protection of completed jobs, and lenient reading of stored JSON.
#include <gtest/gtest.h>

#include <thread>

#include "store/queue_jobs.h"
#include "store_fixture.h"

namespace korvel {
namespace {

using test::raw_column;
using test::raw_exec;
using test::raw_open;
using Ids = std::vector<std::int64_t>;

// Builds the smallest job the tests insert. Fields not set here keep the defaults of QueueJob, so
// each test changes just what it checks.
QueueJob job(std::string target, std::int64_t priority = 0) {
  QueueJob j;
  j.target = std::move(target);
  j.out_dir = ".";
  j.priority = priority;
  return j;
}

class QueueTest : public test::StoreTest {
 protected:
  void SetUp() override { store_ = open_store(); }

  // Inserts a job and returns its id. A failed insert is recorded without stopping the test and
  // gives 0.
  std::int64_t add(QueueJob j) {
    auto stored = add_queue_job(store_, j);
    EXPECT_TRUE(stored.ok()) << (stored.ok() ? "" : stored.error().text());
    return stored.ok() ? stored->id : 0;
  }
  // Sets statuses directly, as a runner would through update_queue_job.
  void set_status(std::int64_t id, const std::string& status, const char* error = nullptr) {
    // The nullopt for the byte count leaves the stored count alone, while a missing error clears
    // the stored one. ASSERT_TRUE returns from this helper, not from the test that called it.
    ASSERT_TRUE(update_queue_job(store_, id, status, std::nullopt,
                                 error ? std::optional<std::string>(error) : std::nullopt)
                    .ok());
  }
  // The id must belong to an existing job, because the inner optional is dereferenced unchecked.
  std::string status_of(std::int64_t id) { return get_queue_job(store_, id).value()->status; }
  // Keeps the ids in the order the store returned them, so comparing with a list checks ordering
  // as well as membership. Without a status every job is listed.
  Ids listed(const std::optional<std::string>& status = {}) {
    auto jobs = list_queue_jobs(store_, status);
    EXPECT_TRUE(jobs.ok());
    Ids ids;
    if (jobs.ok()) {
      for (const QueueJob& j : *jobs) ids.push_back(j.id);
    }
    return ids;
  }
  void raw(const std::string& sql) {
    // The locked connection is held until this helper returns, so the next store call can take it
    // again.
    auto conn = store_.lock();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    raw_exec(**conn, sql);
  }

  HistoryStore store_;
};

TEST_F(QueueTest, ClampsConnectionsToOneThroughSixteen) {
  // Each pair is the requested count and the stored one: 0, -3 and the smallest 64-bit value rise
  // to 1, 17 and 99 drop to 16, and the bounds 1 and 16 stay as they are.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 1}, {-3, 1}, {1, 1}, {2, 2}, {8, 8}, {16, 16}, {17, 16}, {99, 16},
      {std::numeric_limits<std::int64_t>::min(), 1}};
  for (const auto& [given, stored] : cases) {
    QueueJob j = job("u");
    j.connections = given;
    EXPECT_EQ(add_queue_job(store_, j).value().connections, stored) << given;
  }
}

TEST_F(QueueTest, AddReturnsTheJobAsStored) {
  // The target is padded with ASCII spaces, an ideographic space (U+3000) and a newline, so
  // trimming has to know Unicode white space to leave "a".
  QueueJob j = job("  a\u3000\n");
  // The status, byte count, error and creation time given here must not survive the insert, which
  // starts every job afresh.
  j.status = "running";
  j.bytes_downloaded = 77;
  j.error = "ignored";
  j.created_at = "ignored";
  j.filename = "f.iso";
  j.mirrors = {"http://m1/f", "http://m2/\xc3\xa9"};
  // The keys are given as z, then a. nlohmann::json keeps object keys sorted, which is why the
  // stored text checked below has a first.
  j.options = {{"z", 1}, {"a", "\xc3\xa9"}};
  j.start_at = "22:00";
  j.expected_length = 5;
  j.expected_digest = "sha256:00";
  j.category = "isos";
  j.when_fast_bps = 1.5e6;
  j.require_ac = false;
  j.pause_on_low_power = true;
  // Differs from the fixture's starting time, so the timestamps can match only if they are taken
  // from the clock at the insert.
  clock_->set_local("2024-07-07 07:07:07");

  QueueJob stored = add_queue_job(store_, j).value();
  // Starting from the input means that any field not overwritten below must come back exactly as
  // it was given.
  QueueJob expected = j;
  expected.id = stored.id;
  expected.target = "a";
  expected.status = "queued";
  expected.bytes_downloaded = 0;
  expected.error = std::nullopt;
  expected.created_at = expected.updated_at = "2024-07-07 07:07:07";
  EXPECT_EQ(stored, expected);

  auto conn = raw_open(db_path());
  EXPECT_EQ(raw_column(*conn, "SELECT mirrors_json FROM queue_jobs"),
            std::vector<std::string>{"[\"http://m1/f\",\"http://m2/\xc3\xa9\"]"});
  EXPECT_EQ(raw_column(*conn, "SELECT options_json FROM queue_jobs"),
            std::vector<std::string>{"{\"a\":\"\xc3\xa9\",\"z\":1}"});
}

TEST_F(QueueTest, EmptyMirrorsAndOptionsRoundTrip) {
  QueueJob stored = add_queue_job(store_, job("x")).value();
  EXPECT_TRUE(stored.mirrors.empty());
  EXPECT_EQ(stored.options, nlohmann::json::object());
  auto conn = raw_open(db_path());
  // Joining both columns checks them at once: a NULL in either would make the whole result NULL,
  // which raw_column reports as "NULL".
  EXPECT_EQ(raw_column(*conn, "SELECT mirrors_json || options_json FROM queue_jobs"),
            std::vector<std::string>{"[]{}"});
}

TEST_F(QueueTest, TextThatCannotBeSerialisedInsertsNothing) {
  QueueJob bad_mirror = job("x");
  // The byte 0xff never occurs in valid UTF-8, so it cannot be written as JSON. One such entry
  // fails the whole job, although the mirror before it is fine.
  bad_mirror.mirrors = {"http://ok", "\xff"};
  auto r1 = add_queue_job(store_, bad_mirror);
  ASSERT_FALSE(r1.ok());
  // With position 0, rfind can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(r1.error().text().rfind("failed to serialize queue mirrors: ", 0), 0u);

  QueueJob bad_options = job("x");
  bad_options.options = {{"k", "\xfe"}};
  auto r2 = add_queue_job(store_, bad_options);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().text().rfind("failed to serialize queue options: ", 0), 0u);
  EXPECT_TRUE(listed().empty());
}

TEST_F(QueueTest, ListsByPriorityThenIdAndFiltersByExactStatus) {
  std::int64_t a = add(job("a", 0));
  std::int64_t b = add(job("b", 5));
  std::int64_t c = add(job("c", 0));
  std::int64_t d = add(job("d", 5));
  std::int64_t e = add(job("e", -1));
  // Higher priorities come first and equal ones follow insertion order: b and d at 5, a and c at
  // 0, then e at -1.
  EXPECT_EQ(listed(), (Ids{b, d, a, c, e}));
  set_status(c, "paused");
  // The capital letter makes this a different status, so d drops out of the "queued" list below.
  set_status(d, "Queued");
  EXPECT_EQ(listed("queued"), (Ids{b, a, e}));
  EXPECT_EQ(listed("paused"), (Ids{c}));
  // The filter is compared as a plain value. Spliced into the SQL text, this string would match
  // every row.
  EXPECT_TRUE(listed("queued' OR '1'='1").empty());
}

// The effect of pause, resume and remove over jobs in every status. In `after`, a job
// marked "+" was changed now and kept its error, "~" was changed now and lost its
// error, an unmarked one was left alone, and "-" was deleted.
TEST_F(QueueTest, BulkActionsByIdsAndAll) {
  const std::vector<std::string> statuses = {"queued", "running", "paused", "failed", "completed"};
  using Action = Result<std::uint64_t> (*)(const HistoryStore&, const std::vector<std::int64_t>&,
                                           bool);
  struct Case {
    const char* name;
    Action action;
    // When true, the ids are ignored: "pause all" also picks the failed job, yet that job stays
    // failed.
    bool all;
    Ids pick;  // positions in `statuses`
    std::uint64_t changed;
    std::vector<std::string> after;
  };
  // Pausing all touches queued and running jobs, while pausing by ids also takes failed and
  // already paused ones. Resuming all skips jobs already queued, but by ids they count as changed.
  // Completed jobs resist both and are not counted, so "pause ids" picks four and changes three.
  // Removal spares no status, and an empty id list without `all` changes nothing.
  const Case cases[] = {
      {"pause all", pause_queue_jobs, true, {3}, 2,
       {"paused+", "paused+", "paused", "failed", "completed"}},
      {"pause ids", pause_queue_jobs, false, {0, 2, 3, 4}, 3,
       {"paused+", "running", "paused+", "paused+", "completed"}},
      {"resume all", resume_queue_jobs, true, {}, 3,
       {"queued", "queued~", "queued~", "queued~", "completed"}},
      {"resume ids", resume_queue_jobs, false, {0, 2, 4}, 2,
       {"queued~", "running", "queued~", "failed", "completed"}},
      {"remove all", remove_queue_jobs, true, {1}, 5, {"-", "-", "-", "-", "-"}},
      {"remove ids", remove_queue_jobs, false, {1, 4}, 2,
       {"queued", "-", "paused", "failed", "-"}},
      {"pause nothing", pause_queue_jobs, false, {}, 0,
       {"queued", "running", "paused", "failed", "completed"}},
      {"resume nothing", resume_queue_jobs, false, {}, 0,
       {"queued", "running", "paused", "failed", "completed"}},
      {"remove nothing", remove_queue_jobs, false, {}, 0,
       {"queued", "running", "paused", "failed", "completed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the jobs of the previous case, which the "all" actions would otherwise change and
    // count.
    ASSERT_TRUE(remove_queue_jobs(store_, {}, true).ok());
    clock_->set_local("2024-05-01 13:45:09");
    Ids ids;
    for (const std::string& s : statuses) {
      ids.push_back(add(job("t")));
      // Every job gets an error, whatever its status, so that keeping and losing it can be told
      // apart afterwards.
      set_status(ids.back(), s, "boom");
    }
    Ids chosen;
    // The table holds positions because the real ids differ from case to case.
    for (std::int64_t i : c.pick) chosen.push_back(ids[static_cast<std::size_t>(i)]);
    // Moving the clock between setup and action lets updated_at show which jobs the action
    // touched.
    clock_->set_local("2030-01-01 00:00:00");
    auto changed = c.action(store_, chosen, c.all);
    ASSERT_TRUE(changed.ok()) << changed.error().text();
    EXPECT_EQ(changed.value(), c.changed);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(statuses[i]);
      auto found = get_queue_job(store_, ids[i]);
      ASSERT_TRUE(found.ok());
      const std::string& want = c.after[i];
      if (want == "-") {
        EXPECT_FALSE(found->has_value());
        continue;
      }
      ASSERT_TRUE(found->has_value());
      const QueueJob& j = **found;
      // No status ends in "+" or "~", so the last character is enough to tell a mark: "paused+" is
      // compared as "paused" with the new time.
      const char mark = want.back();
      const bool changed_now = mark == '+' || mark == '~';
      EXPECT_EQ(j.status, changed_now ? want.substr(0, want.size() - 1) : want);
      EXPECT_EQ(j.updated_at, changed_now ? "2030-01-01 00:00:00" : "2024-05-01 13:45:09");
      EXPECT_EQ(j.error, mark == '~' ? std::nullopt : std::optional<std::string>("boom"));
    }
  }
}

TEST_F(QueueTest, IdsThatMatchNothingCountZero) {
  std::int64_t a = add(job("a"));
  EXPECT_EQ(pause_queue_jobs(store_, {a + 100, -1}, false).value(), 0u);
  EXPECT_EQ(resume_queue_jobs(store_, {a + 100}, false).value(), 0u);
  EXPECT_EQ(remove_queue_jobs(store_, {a + 100}, false).value(), 0u);
  EXPECT_EQ(status_of(a), "queued");
}

TEST_F(QueueTest, IdsAreNeverReused) {
  std::int64_t a = add(job("a"));
  // The table has to be empty here: a plain SQLite rowid would then start again from 1 and repeat
  // the first id.
  ASSERT_EQ(remove_queue_jobs(store_, {}, true).value(), 1u);
  EXPECT_GT(add(job("b")), a);
}

TEST_F(QueueTest, UpdateKeepsBytesAndNameAndClearsTheError) {
  QueueJob j = job("a");
  j.filename = "keep.bin";
  std::int64_t id = add(j);
  ASSERT_TRUE(update_queue_job(store_, id, "failed", 500, "timeout", "new.bin").ok());
  QueueJob failed = get_queue_job(store_, id).value().value();
  EXPECT_EQ(failed.bytes_downloaded, 500);
  EXPECT_EQ(failed.error, std::optional<std::string>("timeout"));
  EXPECT_EQ(failed.filename, std::optional<std::string>("new.bin"));

  clock_->set_local("2031-02-03 04:05:06");
  // Bytes and file name are left out and must keep their values, whereas leaving out the error
  // clears it.
  ASSERT_TRUE(update_queue_job(store_, id, "completed").ok());
  QueueJob done = get_queue_job(store_, id).value().value();
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.bytes_downloaded, 500);
  EXPECT_EQ(done.filename, std::optional<std::string>("new.bin"));
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.updated_at, "2031-02-03 04:05:06");
  EXPECT_EQ(done.created_at, failed.created_at);

  // Updating an id that does not exist succeeds and creates no row.
  EXPECT_TRUE(update_queue_job(store_, id + 1, "completed").ok());
  EXPECT_EQ(listed(), Ids{id});
}

// Stored JSON that is broken reads back as no mirrors or null options, never an error.
TEST_F(QueueTest, ReadsBrokenStoredJsonLeniently) {
  struct Case {
    const char* mirrors_json;
    const char* options_json;
    std::vector<std::string> mirrors;
    nlohmann::json options;
  };
  // Mirrors must be a complete array of strings: the 5 in the third case and the trailing text in
  // the fourth discard "x" too, while surrounding spaces do no harm. Options take any valid JSON
  // value, even a number or a string, and become null only when the text does not parse.
  const Case cases[] = {
      {"not json", "{broken", {}, nullptr},
      {"{\"a\":1}", "[1,2]", {}, nlohmann::json::array({1, 2})},
      {"[\"x\", 5]", "7", {}, 7},
      {"[\"x\"] tail", "\"s\"", {}, "s"},
      {"  [\"x\",\"y\"]  ", "{\"k\":null}", {"x", "y"}, {{"k", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mirrors_json);
    std::int64_t id = add(job("t"));
    {
      // The inner block ends the hold on the connection before get_queue_job needs it.
      auto conn = store_.lock();
      ASSERT_TRUE(conn.ok()) << conn.error().text();
      // Needs no WHERE clause, since each round removes its job at the end and leaves one row for
      // the next.
      auto stmt = (*conn)->prepare("UPDATE queue_jobs SET mirrors_json = ?, options_json = ?");
      ASSERT_TRUE(stmt->bind_all(c.mirrors_json, c.options_json).ok());
      ASSERT_TRUE(stmt->execute().ok());
    }
    auto got = get_queue_job(store_, id);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value()->mirrors, c.mirrors);
    EXPECT_EQ(got.value()->options, c.options);
    ASSERT_TRUE(remove_queue_jobs(store_, {}, true).ok());
  }
}

// Copies of one handle share its connection; its lock keeps concurrent users apart.
TEST_F(QueueTest, CopiesOfTheHandleServeSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The capture copies the handle, so each thread works through a copy of its own.
    threads.emplace_back([store = store_] {
      for (int i = 0; i < 25; ++i) {
        auto added = add_queue_job(store, job("t"));
        EXPECT_TRUE(added.ok());
        if (added.ok()) {
          EXPECT_TRUE(update_queue_job(store, added->id, "completed").ok());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 25 jobs each make 100; a lost insert or update would leave fewer.
  EXPECT_EQ(listed("completed").size(), 100u);
}

TEST(QueueJobJson, NullColumnsReadAsEmpty) {
  EXPECT_TRUE(mirrors_from_json(std::nullopt).empty());
  // A NULL column gives null options, unlike a stored "{}", which reads back as an empty object.
  EXPECT_TRUE(options_from_json(std::nullopt).is_null());
}

// JSON columns of a damaged or forged database nested 100,000 deep read as
// absent, like any text that is not JSON; the jobs read can be copied (a copy
// of such a value once overflowed the stack).
TEST_F(QueueTest, JsonColumnsNestedTooDeepReadAsAbsent) {
  add(job("a"));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The brackets balance, so both texts are well-formed JSON and depth alone gets them refused.
  // The whole column is dropped, including the shallow "m".
  raw("UPDATE queue_jobs SET options_json = '{\"x\": " + deep + "}', mirrors_json = '[\"m\", " + deep + "]'");
  auto jobs = list_queue_jobs(store_);
  ASSERT_TRUE(jobs.ok()) << jobs.error().text();
  const std::vector<QueueJob> copy = *jobs;
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_TRUE(copy[0].options.is_null());
  EXPECT_TRUE(copy[0].mirrors.empty());
}

TEST_F(QueueTest, RequiredColumnOfTheWrongTypeFailsTheList) {
  add(job("a"));
  // SQLite keeps text that does not look like a number as text, even in an integer column.
  raw("UPDATE queue_jobs SET priority = 'high'");
  auto jobs = list_queue_jobs(store_);
  // One unreadable priority fails the whole list, where a broken JSON column would just read as
  // empty or null.
  ASSERT_FALSE(jobs.ok());
  EXPECT_EQ(jobs.error().text().rfind("sqlite error: ", 0), 0u);
}

}  // namespace
}  // namespace korvel
