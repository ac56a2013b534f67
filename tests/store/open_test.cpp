// Opening history.db: schema and migrations, setting a damaged file aside, and
// leaving a healthy but busy database alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/download_history.h"
#include "store/file_guard.h"
#include "store/set_aside.h"
#include "store/store_lock.h"
#include "store/queue_jobs.h"
#include "store/schema.h"
#include "store/schema_registry.h"
#include "store_fixture.h"

extern char** environ;

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::raw_column;
using test::raw_exec;
using test::raw_open;
using test::read_file;
using test::table_columns;
using test::write_file;

using Columns = std::vector<std::string>;

const std::map<std::string, Columns>& expected_columns() {
  static const std::map<std::string, Columns> cols = {
      {"schema_meta", {"key", "value"}},
      {"downloads",
       {"id", "timestamp", "target", "type", "filename", "path", "size", "duration", "success",
        "adb", "sha256"}},
      {"host_strategies",
       {"host", "best_action", "connections", "ip_family", "speed_before", "speed_after",
        "supports_range", "throttle_class", "updated_at", "avg_rtt_ms", "packet_loss_pct"}},
      {"learned_profiles",
       {"host", "hour_bucket", "network_id", "connections", "ip_family", "recovery_action",
        "speed_before", "speed_after", "supports_range", "throttle_class", "updated_at",
        "updated_epoch", "source", "avg_rtt_ms", "packet_loss_pct"}},
      {"http_cache", {"url", "etag", "body_json", "updated_at"}},
      {"host_caps", {"host", "cap", "seen", "updated_epoch"}},
      {"queue_jobs",
       {"id", "target", "target_type", "out_dir", "filename", "mirrors_json", "priority",
        "connections", "status", "require_ac", "pause_on_low_power", "when_fast_bps",
        "start_at", "expected_length", "expected_digest", "category", "bytes_downloaded",
        "error", "options_json", "created_at", "updated_at"}},
      {"throttle_samples",
       {"id", "timestamp", "epoch", "hour", "is_weekend", "interface", "ssid", "network_id",
        "source", "target_group", "host", "download_bps", "upload_bps", "rtt_ms", "bytes_used",
        "series_json"}},
      {"throttle_runs",
       {"id", "run_id", "mode", "isp", "created_at", "created_epoch", "budget_bytes",
        "bytes_used", "report_json"}},
      {"asn_cache", {"ip", "asn", "country", "org", "updated_epoch"}},
  };
  return cols;
}

void expect_full_schema(Connection& conn) {
  for (const auto& [table, cols] : expected_columns()) {
    EXPECT_EQ(table_columns(conn, table), cols) << table;
  }
  EXPECT_EQ(raw_column(conn, "SELECT value FROM schema_meta WHERE key = 'schema_version'"),
            Columns{"4"});
}

class OpenTest : public test::StoreTest {};

TEST_F(OpenTest, FreshDatabaseHasEveryTableInOrderInWalMode) {
  ASSERT_FALSE(fs::exists(home()));
  { HistoryStore store = open_store(); }
  ASSERT_TRUE(fs::exists(db_path()));

  auto conn = raw_open(db_path());
  expect_full_schema(*conn);
  Columns tables = raw_column(*conn,
                              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                              "LIKE 'sqlite_%' ORDER BY rowid");
  EXPECT_EQ(tables, Columns(kTableNames.begin(), kTableNames.end()));
  EXPECT_EQ(raw_column(*conn, "PRAGMA journal_mode"), Columns{"wal"});
  EXPECT_EQ(raw_column(*conn, "SELECT value FROM schema_meta WHERE key = 'json_migrated'"),
            Columns{"1"});
}

TEST_F(OpenTest, OlderDatabaseGainsTheMigratedColumns) {
  fs::create_directories(home());
  {
    auto conn = raw_open(db_path());
    raw_exec(*conn,
             "CREATE TABLE host_strategies (host TEXT PRIMARY KEY, best_action TEXT NOT NULL "
             "DEFAULT 'tier1_native', connections INTEGER NOT NULL DEFAULT 16, ip_family TEXT "
             "NOT NULL DEFAULT 'auto', speed_before REAL NOT NULL DEFAULT 0.0, speed_after REAL "
             "NOT NULL DEFAULT 0.0, supports_range INTEGER, throttle_class TEXT, updated_at TEXT "
             "NOT NULL);"
             "CREATE TABLE learned_profiles (host TEXT NOT NULL, hour_bucket INTEGER NOT NULL, "
             "network_id TEXT NOT NULL, connections INTEGER NOT NULL DEFAULT 16, ip_family TEXT "
             "NOT NULL DEFAULT 'auto', recovery_action TEXT NOT NULL DEFAULT "
             "'tier2_pause_unpause', speed_before REAL NOT NULL DEFAULT 0.0, speed_after REAL "
             "NOT NULL DEFAULT 0.0, supports_range INTEGER, throttle_class TEXT, updated_at TEXT "
             "NOT NULL, updated_epoch REAL NOT NULL DEFAULT 0.0, PRIMARY KEY (host, hour_bucket, "
             "network_id));"
             "CREATE TABLE queue_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT "
             "NULL, target_type TEXT NOT NULL DEFAULT 'direct', out_dir TEXT NOT NULL, filename "
             "TEXT, mirrors_json TEXT NOT NULL DEFAULT '[]', priority INTEGER NOT NULL DEFAULT 0, "
             "connections INTEGER NOT NULL DEFAULT 16, status TEXT NOT NULL DEFAULT 'queued', "
             "require_ac INTEGER NOT NULL DEFAULT 1, pause_on_low_power INTEGER NOT NULL DEFAULT "
             "0, when_fast_bps REAL NOT NULL DEFAULT 0.0, start_at TEXT, expected_length "
             "INTEGER, expected_digest TEXT, bytes_downloaded INTEGER NOT NULL DEFAULT 0, error "
             "TEXT, options_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, "
             "updated_at TEXT NOT NULL);"
             "INSERT INTO queue_jobs (target, out_dir, created_at, updated_at) VALUES "
             "('http://old/x', '.', 't0', 't0');");
  }
  HistoryStore store = open_store();
  auto conn = raw_open(db_path());
  Columns queue = table_columns(*conn, "queue_jobs");
  // An old table keeps its own order; the migrated column comes last.
  ASSERT_EQ(queue.back(), "category");
  EXPECT_EQ(table_columns(*conn, "host_strategies"), expected_columns().at("host_strategies"));
  EXPECT_EQ(table_columns(*conn, "learned_profiles"), expected_columns().at("learned_profiles"));

  auto jobs = list_queue_jobs(store);
  ASSERT_TRUE(jobs.ok()) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].category, "");
  EXPECT_EQ((*jobs)[0].target, "http://old/x");
}

// A file SQLite calls damaged or not a database is set aside and a fresh database
// takes its place; an older set-aside copy stays as it was.
TEST_F(OpenTest, DamagedFileIsSetAsideAndReplaced) {
  std::string sqlite_header_then_junk = std::string("SQLite format 3") + '\0';
  sqlite_header_then_junk += std::string("\x10\x00\x01\x01\x00\x40\x20\x20", 8);
  sqlite_header_then_junk.resize(8192, '\x5a');
  const std::pair<const char*, std::string> cases[] = {
      {"text", std::string(4096, 'x')},
      {"short text", "garbage"},
      {"sqlite header then junk", sqlite_header_then_junk},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path db = dir.path() / "history.db";
    write_file(db, content);
    write_file(dir.path() / "history.db.bad", "an older set-aside file");

    auto store = open_history_store(db, options());
    ASSERT_TRUE(store.ok()) << store.error().text();

    EXPECT_EQ(read_file(dir.path() / "history.db.bad"), "an older set-aside file");
    EXPECT_EQ(read_file(dir.path() / "history.db.bad.2"), content);
    auto conn = raw_open(db);
    expect_full_schema(*conn);
    EXPECT_EQ(raw_column(*conn, "PRAGMA journal_mode"), Columns{"wal"});
  }
}

// The open path itself, with a WAL and an index beside the damaged file, which
// SQLite removes when it closes a connection to a database it rejected.
TEST_F(OpenTest, DamagedFileKeepsItsSideFilesThroughTheOpen) {
  std::string sqlite_header_then_junk = std::string("SQLite format 3") + '\0';
  sqlite_header_then_junk += std::string("\x10\x00\x01\x01\x00\x40\x20\x20", 8);
  sqlite_header_then_junk.resize(8192, '\x5a');
  for (const std::string& content :
       {std::string(4096, 'x'), std::string("short"), sqlite_header_then_junk}) {
    SCOPED_TRACE(content.size());
    // SQLite reads the header, the WAL and the index of this one: the index it rewrites.
    const bool sqlite_opens_it = content.starts_with("SQLite format 3");
    test::TempDir dir;
    const fs::path db = dir.path() / "history.db";
    const std::string bad = db.string() + ".bad";
    write_file(db, content);
    write_file(db.string() + "-wal", "committed frames");
    write_file(db.string() + "-shm", "index");

    auto store = open_history_store(db, options());
    ASSERT_TRUE(store.ok()) << store.error().text();

    EXPECT_EQ(read_file(bad), content);
    EXPECT_EQ(read_file(bad + "-wal"), "committed frames");
    if (sqlite_opens_it) {
      EXPECT_TRUE(fs::exists(bad + "-shm"));
    } else {
      EXPECT_EQ(read_file(bad + "-shm"), "index");
    }
    auto conn = raw_open(db);
    expect_full_schema(*conn);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".keep-"), std::string::npos) << entry.path();
    }
  }
}

// One lock on a file as the kernel lists it in /proc/locks (read there, so that
// no descriptor of the file is opened here).
struct KernelLock {
  std::string kind;  // POSIX, FLOCK, OFDLCK
  long pid = 0;
  bool waiting = false;  // asked for, not yet held ("-> " before the kind)
};

std::optional<std::vector<KernelLock>> kernel_locks_on(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  std::ifstream list("/proc/locks");
  if (!list) return std::nullopt;
  const std::string inode_tail = ":" + std::to_string(st.st_ino);
  std::vector<KernelLock> locks;
  for (std::string line; std::getline(list, line);) {
    std::istringstream in(line);
    KernelLock lock;
    std::string id, mode, access, dev_inode;
    in >> id >> lock.kind;
    lock.waiting = lock.kind == "->";
    if (lock.waiting) in >> lock.kind;
    if (!(in >> mode >> access >> lock.pid >> dev_inode)) continue;
    if (dev_inode.ends_with(inode_tail)) locks.push_back(std::move(lock));
  }
  return locks;
}

// The POSIX record locks this process holds on a file.
std::optional<int> posix_locks_held_on(const fs::path& file) {
  auto locks = kernel_locks_on(file);
  if (!locks) return std::nullopt;
  return static_cast<int>(std::ranges::count_if(*locks, [](const KernelLock& lock) {
    return lock.kind == "POSIX" && lock.pid == ::getpid() && !lock.waiting;
  }));
}

// Whether some process waits for a lock on the file.
std::optional<bool> lock_awaited_on(const fs::path& file) {
  auto locks = kernel_locks_on(file);
  if (!locks) return std::nullopt;
  return std::ranges::any_of(*locks, &KernelLock::waiting);
}

// SQLite keeps a lock on the database and its index while a connection lives;
// the next process decides by them whether it is alone (and may reset the index).
// Opening the same file again in this process must leave them in place.
TEST_F(OpenTest, AnotherOpenInTheProcessKeepsTheFirstConnectionsLocks) {
  HistoryStore first = open_store();
  const fs::path shm = db_path().string() + "-shm";
  for (const fs::path& file : {db_path(), shm}) {
    auto held = posix_locks_held_on(file);
    if (!held) GTEST_SKIP() << "the kernel's lock list cannot be read";
    ASSERT_GT(*held, 0) << file;
  }
  // A file that grew since its schema step gets the step again.
  auto grow = [&](Connection& conn) {
    raw_exec(conn, "CREATE TABLE IF NOT EXISTS filler (b BLOB);"
                   "INSERT INTO filler VALUES (zeroblob(65536)); PRAGMA wal_checkpoint(TRUNCATE);");
  };
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a second store", [&] { HistoryStore second = open_store(); }},
      {"a second store that runs the schema step", [&] {
         grow(*raw_open(db_path()));
         HistoryStore second = open_store();
       }},
      {"a second store whose open fails", [&] {
         auto holder = raw_open(db_path());
         grow(*holder);
         raw_exec(*holder, "BEGIN IMMEDIATE;");
         StoreOptions quick = options();
         quick.busy_timeout = std::chrono::milliseconds(50);
         EXPECT_FALSE(open_history_store(db_path(), quick).ok());
         raw_exec(*holder, "ROLLBACK;");
       }},
  };
  for (const auto& [name, action] : cases) {
    SCOPED_TRACE(name);
    action();
    EXPECT_GT(posix_locks_held_on(db_path()).value_or(0), 0);
    EXPECT_GT(posix_locks_held_on(shm).value_or(0), 0);
  }
  auto jobs = list_queue_jobs(first);
  EXPECT_TRUE(jobs.ok()) << jobs.error().text();
}

// A FIFO where the database belongs would block its reader: it is refused
// by name, and left where it is.
TEST_F(OpenTest, StateFileThatIsNoRegularFileIsRefusedByName) {
  for (const char* name : {"history.db"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path special = dir.path() / name;
    ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0);
    auto store = open_history_store(dir.path() / "history.db", options());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().kind(), OutcomeKind::Failure);
    EXPECT_EQ(store.error().text(), special.string() + " is not a regular file");
    EXPECT_TRUE(fs::is_fifo(special));
    EXPECT_FALSE(fs::exists(dir.path() / "history.db.bad"));
  }
}

// The older history in a FIFO holds no history and is never read (a reader
// would block): the store opens, says so in one line and sets it aside, and
// the history starts empty. A directory at the name is left where it is.
TEST_F(OpenTest, AnOlderHistoryThatIsNoRegularFileIsSetAside) {
  test::TempDir dir;
  const fs::path legacy = dir.path() / "history.json";
  ASSERT_EQ(::mkfifo(legacy.c_str(), 0600), 0);
  std::vector<std::string> lines;
  StoreOptions told = options();
  told.notify = [&](const std::string& line) { lines.push_back(line); };
  auto store = open_history_store(dir.path() / "history.db", told);
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ(lines, std::vector<std::string>{legacy.string() + " not imported (not a regular file): set aside as " +
                                            legacy.string() + ".bad; the history starts empty"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy)));
  EXPECT_TRUE(fs::is_fifo(legacy.string() + ".bad"));
  auto rows = list_downloads(*store, 10);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_TRUE(rows->empty());

  test::TempDir other;
  fs::create_directories(other.path() / "history.json");
  lines.clear();
  auto beside_directory = open_history_store(other.path() / "history.db", told);
  ASSERT_TRUE(beside_directory.ok()) << beside_directory.error().text();
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fs::is_directory(other.path() / "history.json"));
}

// Failures other than a damaged file leave every file where it is.
TEST_F(OpenTest, InputOutputErrorIsReportedWithoutSettingAside) {
  fs::create_directories(home());
  // SQLite's header, so that SQLite itself opens the file and meets the journal first.
  std::string content = std::string("SQLite format 3") + '\0';
  content.resize(4096, 'x');
  write_file(db_path(), content);
  // A directory where SQLite looks for a rollback journal is no damage: refused, naming it.
  fs::create_directories(db_path().string() + "-journal");
  auto store = open_history_store(db_path(), options());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), db_path().string() + "-journal is not a regular file");
  EXPECT_EQ(read_file(db_path()), content);
  EXPECT_FALSE(fs::exists(db_path().string() + ".bad"));
}

// A set-aside name that anything holds (a directory, a link, a link at one of its
// side-file names) is passed over for the next one; nothing there is followed or
// touched.
TEST_F(OpenTest, SetAsideNameThatIsTakenIsPassedOverAndNothingFollowed) {
  struct Case {
    const char* name;
    const char* occupied;  // the name taken, beside history.db
    bool link;             // a symlink to the victim file, else a directory
  };
  const Case cases[] = {
      {"directory", "history.db.bad", false},
      {"link", "history.db.bad", true},
      {"link at the WAL's name", "history.db.bad-wal", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path db = dir.path() / "history.db";
    const fs::path victim = dir.path() / "victim.txt";
    const fs::path occupied = dir.path() / c.occupied;
    write_file(db, "garbage");
    write_file(victim, "the user's own file");
    if (c.link) {
      fs::create_symlink(victim, occupied);
    } else {
      fs::create_directories(occupied / "inside");
    }
    write_file(db.string() + "-wal", "committed frames");

    auto store = open_history_store(db, options());
    ASSERT_TRUE(store.ok()) << store.error().text();

    EXPECT_EQ(read_file(dir.path() / "history.db.bad.2"), "garbage");
    EXPECT_EQ(read_file(dir.path() / "history.db.bad.2-wal"), "committed frames");
    EXPECT_EQ(read_file(victim), "the user's own file");
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(occupied));
    } else {
      EXPECT_TRUE(fs::is_directory(occupied / "inside"));
    }
    expect_full_schema(*raw_open(db));
  }
}

// A directory at the database's name is refused by name and left as it is.
TEST_F(OpenTest, DirectoryAtTheDatabaseNameIsRefusedByName) {
  fs::create_directories(db_path() / "inside");
  auto store = open_history_store(db_path(), options());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), OutcomeKind::Failure);
  EXPECT_EQ(store.error().text(), db_path().string() + " is a directory, not a database file");
  EXPECT_TRUE(fs::is_directory(db_path() / "inside"));
  EXPECT_FALSE(fs::exists(db_path().string() + ".bad"));
}

// A symbolic link at the database's name is refused by name and never opened:
// the database it points to, and a damaged file it points to, stay as they are.
TEST_F(OpenTest, LinkAtTheDatabaseNameIsRefusedByName) {
  fs::create_directories(home());
  for (const std::string& content : {std::string(4096, 'x'), std::string()}) {
    SCOPED_TRACE(content.empty() ? "empty target" : "damaged target");
    test::TempDir other;
    write_file(other / "theirs.db", content);
    fs::remove(db_path());
    fs::create_symlink(other / "theirs.db", db_path());
    auto store = open_history_store(db_path(), options());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().text(), db_path().string() + " is a symbolic link");
    EXPECT_TRUE(fs::is_symlink(db_path()));
    EXPECT_EQ(read_file(other / "theirs.db"), content);
    EXPECT_FALSE(fs::exists(fs::symlink_status(db_path().string() + ".bad")));
  }
}

// The database and its side files are the store's own. A second name at any of
// them (a hard link to a file of the user), a link or a FIFO at a side file's
// name is refused naming it, before SQLite opens anything: the user's file keeps
// its bytes and its one extra name.
TEST_F(OpenTest, StoreFileWithAnotherNameIsRefusedByName) {
  const fs::path victim = home().parent_path() / "victim.txt";
  const std::string bytes(4800, 'v');
  const struct {
    std::string at;
    bool existing_db;  // a database is there already
    std::string refusal;
  } cases[] = {
      {"history.db-wal", false, " has more than one name"},
      {"history.db-wal", true, " has more than one name"},
      {"history.db-shm", true, " has more than one name"},
      {"history.db-journal", true, " has more than one name"},
      {"history.db", false, " has more than one name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at + (c.existing_db ? " beside a database" : ""));
    fs::remove_all(home());
    fs::create_directories(home());
    if (c.existing_db) open_store();
    write_file(victim, c.at == "history.db" ? std::string() : bytes);
    fs::create_hard_link(victim, home() / c.at);
    auto store = open_history_store(db_path(), options());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().kind(), OutcomeKind::Failure);
    EXPECT_EQ(store.error().text(), (home() / c.at).string() + c.refusal);
    EXPECT_EQ(read_file(victim), c.at == "history.db" ? std::string() : bytes);
    EXPECT_EQ(fs::hard_link_count(victim), 2u);
  }
  for (const char* side : {"history.db-wal", "history.db-shm"}) {
    SCOPED_TRACE(side);
    fs::remove_all(home());
    open_store();
    write_file(victim, bytes);
    fs::create_symlink(victim, home() / side);
    auto linked = open_history_store(db_path(), options());
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().text(), (home() / side).string() + " is a symbolic link");
    fs::remove(home() / side);
    ASSERT_EQ(::mkfifo((home() / side).c_str(), 0600), 0);
    auto fifo = open_history_store(db_path(), options());
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().text(), (home() / side).string() + " is not a regular file");
    EXPECT_EQ(read_file(victim), bytes);
  }
}

// A connection that closes last removes -wal and -shm, also while another
// process looks at them: a side file with a kept second name that is gone, or
// another file, when it is looked at again after the count is no second name of
// the store's files, and the open goes on.
TEST_F(OpenTest, SideFileGoneWhileItsNamesAreCountedIsNotRefused) {
  { HistoryStore store = open_store(); }
  const fs::path wal = db_path().string() + "-wal";
  const fs::path kept = home() / fmt::format("history.db.keep-{}-999999-wal", ::getpid());
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"removed", [&] { fs::remove(wal); }},
      {"removed and made again", [&] {
         fs::remove(wal);
         write_file(wal, "");
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    write_file(wal, "");
    fs::create_hard_link(wal, kept);
    auto adding = std::make_optional(NamesLock::hold(db_path(), LockMode::Exclusive));
    Status checked;
    std::thread looker([&] { checked = check_db_files(db_path()); });
    // The looker has seen the file's two names and waits to count them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<bool> waits;
    while ((waits = lock_awaited_on(store_lock_path(db_path()))) == false &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    change();
    adding.reset();
    looker.join();
    if (!waits) GTEST_SKIP() << "the kernel's lock list cannot be read";
    ASSERT_TRUE(*waits) << "the look never waited for the count";
    EXPECT_TRUE(checked.ok()) << checked.error().text();
    fs::remove(kept);
    fs::remove(wal);
  }
}

// SQLite opens its side files by name, also when a name appears after the look
// before the open: its own open refuses the file then. A connection opened
// without the store's look meets a hard link at the WAL's name, and the user's
// file keeps its bytes.
TEST_F(OpenTest, SqliteItselfNeverOpensASideFileWithAnotherName) {
  const fs::path victim = home().parent_path() / "victim.txt";
  const std::string bytes(4800, 'v');
  for (const char* side : {"history.db-wal", "history.db-shm"}) {
    SCOPED_TRACE(side);
    fs::remove_all(home());
    open_store();
    write_file(victim, bytes);
    fs::create_hard_link(victim, home() / side);
    {
      std::unique_ptr<Connection> conn = raw_open(db_path());
      ASSERT_NE(conn, nullptr);
      EXPECT_FALSE(conn->execute_batch("INSERT INTO schema_meta VALUES ('x', 'y');").ok());
      const std::optional<Outcome> refusal = take_guard_refusal();
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->text(), (home() / side).string() + " has more than one name");
    }
    EXPECT_EQ(read_file(victim), bytes);
    EXPECT_EQ(fs::hard_link_count(victim), 2u);
  }
}

// The lock file is the store's own: a link or a FIFO at its name is refused by
// name and not followed.
TEST_F(OpenTest, LockFileThatIsNoRegularFileIsRefusedByName) {
  const fs::path lock = db_path().string() + ".lock";
  const fs::path victim = home() / "victim.txt";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string text;
  } cases[] = {
      {"link", [&] { fs::create_symlink(victim, lock); }, "I/O error: " + lock.string() + " is a symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "I/O error: " + lock.string() + " is not a regular file"},
  };
  for (const auto& [name, make, text] : cases) {
    SCOPED_TRACE(name);
    fs::create_directories(home());
    write_file(victim, "the user's own file");
    make();
    auto store = open_history_store(db_path(), options());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().text(), text);
    EXPECT_EQ(read_file(victim), "the user's own file");
    fs::remove_all(home());
  }
}

// Between its operations a store holds no lock, and an operation locks the
// lock file its name holds then, also one put there after the last operation:
// while another process holds that file exclusively, the operation waits.
TEST_F(OpenTest, EachOperationLocksTheLockFileItsNameHoldsThen) {
  HistoryStore store = open_store();
  const fs::path lock = store_lock_path(db_path());
  auto flock_held_here = [&] {
    auto locks = kernel_locks_on(lock);
    return locks && std::ranges::any_of(*locks, [](const KernelLock& l) {
             return l.kind == "FLOCK" && l.pid == ::getpid() && !l.waiting;
           });
  };
  HistoryEntry entry;
  entry.target = "t";
  for (const char* how : {"the same file", "a file put at the name"}) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(record_download(store, entry).ok());
    if (!kernel_locks_on(lock)) GTEST_SKIP() << "the kernel's lock list cannot be read";
    EXPECT_FALSE(flock_held_here()) << "the lock outlived the operation";
    if (std::string_view(how) == "a file put at the name") {
      fs::remove(lock);
      write_file(lock, "");
    }
    // Another process's exclusive lock, on a description of its own.
    const int other = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    Status recorded;
    std::thread op([&] { recorded = record_download(store, entry); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lock_awaited_on(lock) == false && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool waited = lock_awaited_on(lock) == true;
    ::close(other);
    op.join();
    EXPECT_TRUE(waited) << "the operation did not wait for the lock";
    EXPECT_TRUE(recorded.ok()) << recorded.error().text();
  }
}

// Setting aside keeps the side files with the file they belong to, and an older
// set-aside copy with its own side files stays as it was.
TEST(SetAside, MovesTheSideFilesAlongAndKeepsTheOlderCopy) {
  for (bool with_side_files : {true, false}) {
    SCOPED_TRACE(with_side_files);
    test::TempDir dir;
    const fs::path db = dir.path() / "history.db";
    const std::string bad = db.string() + ".bad";
    const std::string bad2 = db.string() + ".bad.2";
    write_file(db, "damaged");
    write_file(bad, "older copy");
    write_file(bad + "-wal", "older wal");
    write_file(bad + "-shm", "older shm");
    if (with_side_files) {
      write_file(db.string() + "-wal", "committed frames");
      write_file(db.string() + "-shm", "index");
    }
    auto moved = set_aside_damaged_db(db, file_id(db));
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    EXPECT_EQ(moved.value(), std::optional<fs::path>(bad2));
    EXPECT_FALSE(fs::exists(db));
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    EXPECT_FALSE(fs::exists(db.string() + "-shm"));
    EXPECT_EQ(read_file(bad), "older copy");
    EXPECT_EQ(read_file(bad + "-wal"), "older wal");
    EXPECT_EQ(read_file(bad + "-shm"), "older shm");
    EXPECT_EQ(read_file(bad2), "damaged");
    if (with_side_files) {
      EXPECT_EQ(read_file(bad2 + "-wal"), "committed frames");
      EXPECT_EQ(read_file(bad2 + "-shm"), "index");
    } else {
      EXPECT_FALSE(fs::exists(bad2 + "-wal"));
      EXPECT_FALSE(fs::exists(bad2 + "-shm"));
    }
  }
}

// A file is set aside only while the path still names the file judged damaged:
// one put there since (another process's fresh database) stays.
TEST(SetAside, LeavesAFileThatIsNotTheOneJudged) {
  test::TempDir dir;
  const fs::path db = dir.path() / "history.db";
  write_file(db, "damaged");
  const std::optional<FileId> judged = file_id(db);
  write_file(dir.path() / "fresh", "fresh database");
  fs::rename(dir.path() / "fresh", db);
  write_file(db.string() + "-wal", "the fresh database's frames");

  auto moved = set_aside_damaged_db(db, judged);
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(moved.value(), std::nullopt);
  EXPECT_EQ(read_file(db), "fresh database");
  EXPECT_EQ(read_file(db.string() + "-wal"), "the fresh database's frames");
  EXPECT_FALSE(fs::exists(db.string() + ".bad"));
}

// A handle whose database another process set aside writes to the database the
// path names now, never to the set-aside copy.
TEST_F(OpenTest, HandleMovesToTheFreshDatabaseWhenItsFileWasSetAside) {
  HistoryStore store = open_store();
  QueueJob job;
  job.target = "http://x.invalid/before";
  job.out_dir = ".";
  ASSERT_TRUE(add_queue_job(store, job).ok());
  // Another process judged the file damaged and set it aside, then started afresh.
  ASSERT_TRUE(set_aside_damaged_db(db_path(), file_id(db_path())).ok());
  { HistoryStore other = open_store(); }

  job.target = "http://x.invalid/after";
  auto added = add_queue_job(store, job);
  ASSERT_TRUE(added.ok()) << added.error().text();
  HistoryEntry entry;
  entry.target = "http://x.invalid/file";
  entry.filename = "file";
  ASSERT_TRUE(record_download(store, entry).ok());

  auto fresh = raw_open(db_path());
  EXPECT_EQ(raw_column(*fresh, "SELECT target FROM queue_jobs"), Columns{"http://x.invalid/after"});
  EXPECT_EQ(raw_column(*fresh, "SELECT target FROM downloads"), Columns{"http://x.invalid/file"});
  auto bad = raw_open(db_path().string() + ".bad");
  EXPECT_EQ(raw_column(*bad, "SELECT target FROM queue_jobs"), Columns{"http://x.invalid/before"});
  EXPECT_EQ(raw_column(*bad, "SELECT count(*) FROM downloads"), Columns{"0"});
}

// Second names of side files that a killed run left behind are removed by the next
// open; those of a process still running stay.
TEST_F(OpenTest, LeftoverKeptSideFilesOfEndedProcessesAreRemoved) {
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  fs::create_directories(home());
  const std::string left = "history.db.keep-" + std::to_string(ended) + "-0-wal";
  const std::string running = "history.db.keep-" + std::to_string(::getpid()) + "-999999-shm";
  write_file(home() / left, "frames of a killed run");
  write_file(home() / running, "index of a run still going");

  { HistoryStore store = open_store(); }
  EXPECT_FALSE(fs::exists(home() / left));
  EXPECT_TRUE(fs::exists(home() / running));
}

// A healthy database whose write lock another connection holds past the busy time-out
// is reported, not set aside; the transactions committed in its WAL survive.
TEST_F(OpenTest, BusyDatabaseIsReportedAndLeftAlone) {
  fs::create_directories(home());
  auto holder = raw_open(db_path());
  raw_exec(*holder, "PRAGMA journal_mode=WAL; CREATE TABLE keep_me (x INTEGER);"
                    "INSERT INTO keep_me VALUES (42);");
  ASSERT_TRUE(fs::exists(db_path().string() + "-wal"));
  raw_exec(*holder, "BEGIN IMMEDIATE; INSERT INTO keep_me VALUES (43);");

  StoreOptions quick = options();
  quick.busy_timeout = std::chrono::milliseconds(200);
  auto store = open_history_store(db_path(), quick);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), OutcomeKind::Failure);
  EXPECT_EQ(store.error().text(), "sqlite error: database is locked");
  EXPECT_FALSE(fs::exists(db_path().string() + ".bad"));
  EXPECT_TRUE(fs::exists(db_path().string() + "-wal"));

  raw_exec(*holder, "COMMIT;");
  holder.reset();
  HistoryStore reopened = open_store();
  auto conn = raw_open(db_path());
  EXPECT_EQ(raw_column(*conn, "SELECT x FROM keep_me ORDER BY x"), (Columns{"42", "43"}));
  expect_full_schema(*conn);
}

// Runs `work(i)` in `count` child processes started at one moment (when a pipe
// closes) and gives how many of them failed.
int failed_children(int count, const std::function<bool(int)>& work) {
  int go[2];
  if (::pipe(go) != 0) return count;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char byte;
      (void)::read(go[0], &byte, 1);
      ::_exit(work(i) ? 0 : 1);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  int failed = count - static_cast<int>(children.size());
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

// Opens the database and adds one job; a failure is told on stderr, which a
// failed test shows.
bool add_job(const fs::path& path, const StoreOptions& options, const std::string& target) {
  auto store = open_history_store(path, options);
  if (!store) {
    fmt::print(stderr, "pid {}: open: {}\n", ::getpid(), store.error().text());
    return false;
  }
  QueueJob job;
  job.target = target;
  auto added = add_queue_job(*store, job);
  if (!added.ok()) fmt::print(stderr, "pid {}: add: {}\n", ::getpid(), added.error().text());
  return added.ok();
}

// Many processes meeting a home without a database at the same moment: every
// one of them opens it and writes, none is told "database is locked" (turning a
// new file to WAL mode takes SQLite's exclusive lock once, without waiting).
TEST_F(OpenTest, ManyProcessesOpeningANewFileAtOnceAllSucceed) {
  constexpr int kRounds = 10;
  constexpr int kOpeners = 8;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path path = home() / ("round" + std::to_string(round)) / "history.db";
    const int failed = failed_children(kOpeners, [&](int i) {
      return add_job(path, options(), "https://example.invalid/" + std::to_string(i));
    });
    EXPECT_EQ(failed, 0) << "round " << round;
    auto conn = raw_open(path);
    EXPECT_EQ(raw_column(*conn, "SELECT count(*) FROM queue_jobs"),
              Columns{std::to_string(kOpeners - failed)});
  }
}

// Processes opening a database in WAL mode over and over, its -wal and -shm
// held in place by a reader: each open gives those files second names for a
// moment, and no opener takes another's for a name it does not know.
TEST_F(OpenTest, ProcessesOpeningAWalDatabaseTogetherNeverRefuseEachOther) {
  constexpr int kOpeners = 8;
  constexpr int kOpensEach = 40;
  { HistoryStore store = open_store(); }
  auto reader = raw_open(db_path());
  raw_exec(*reader, "SELECT count(*) FROM downloads;");
  ASSERT_TRUE(fs::exists(db_path().string() + "-wal"));
  const int failed = failed_children(kOpeners, [&](int i) {
    bool all = true;
    for (int n = 0; n < kOpensEach; ++n) {
      all &= add_job(db_path(), options(), fmt::format("https://example.invalid/{}/{}", i, n));
    }
    return all;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(raw_column(*reader, "SELECT count(*) FROM queue_jobs"),
            Columns{std::to_string(kOpeners * kOpensEach)});
}

TEST_F(OpenTest, PathThatIsNotUtf8FailsAndTouchesNoFile) {
  fs::create_directories(home());
  const fs::path db = home() / "hist\xff\xfe.db";
  auto store = open_history_store(db, options());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), OutcomeKind::Failure);
  EXPECT_EQ(store.error().text().rfind("sqlite error: ", 0), 0u) << store.error().text();
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST(SqliteFileName, KeepsPathsAndNeverReadsThemAsUris) {
  EXPECT_EQ(sqlite_file_name("/data/history.db").value(), "/data/history.db");
  EXPECT_EQ(sqlite_file_name("file:history.db?mode=ro").value(), "./file:history.db?mode=ro");
  EXPECT_FALSE(sqlite_file_name(std::string("a\0b", 3)).ok());
  EXPECT_FALSE(sqlite_file_name("bad\xc3.db").ok());
}

TEST_F(OpenTest, UnchangedFileSkipsTheSchemaStepUntilItChanges) {
  { HistoryStore store = open_store(); }
  { HistoryStore store = open_store(); }  // registers the file as it now stays
  auto key = read_db_key(db_path());
  ASSERT_TRUE(key.has_value()) << "no creation time on this file system";
  {
    auto conn = raw_open(db_path());
    raw_exec(*conn, "DROP TABLE asn_cache;");
  }
  ASSERT_EQ(read_db_key(db_path()), key);
  {
    HistoryStore store = open_store();
    auto conn = raw_open(db_path());
    EXPECT_TRUE(table_columns(*conn, "asn_cache").empty());
  }
  {
    // Growing the file changes its key: the step runs again and repairs the table.
    auto conn = raw_open(db_path());
    raw_exec(*conn, "CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (zeroblob(65536));");
  }
  ASSERT_NE(read_db_key(db_path()), key);
  HistoryStore store = open_store();
  auto conn = raw_open(db_path());
  EXPECT_EQ(table_columns(*conn, "asn_cache"), expected_columns().at("asn_cache"));
}

// The step writes only what it finds missing or out of date: a current file is
// only read (its version row is not written again), and a table, a migrated
// column or a version another program took away is put back.
TEST_F(OpenTest, TheSchemaStepWritesOnlyWhatItFindsMissing) {
  auto change_and_grow = [&](const std::string& sql) {
    // Growing the file changes its key: the step runs again in this process.
    raw_exec(*raw_open(db_path()), sql + "CREATE TABLE IF NOT EXISTS filler (b BLOB);"
                                         "INSERT INTO filler VALUES (zeroblob(65536));");
  };
  const std::string version_row = "SELECT rowid FROM schema_meta WHERE key = 'schema_version'";
  { HistoryStore store = open_store(); }
  const Columns rowid = raw_column(*raw_open(db_path()), version_row);
  change_and_grow("");
  { HistoryStore store = open_store(); }
  EXPECT_EQ(raw_column(*raw_open(db_path()), version_row), rowid);

  const std::pair<const char*, const char*> cases[] = {
      {"a dropped table", "DROP TABLE asn_cache;"},
      {"a dropped migrated column", "ALTER TABLE queue_jobs DROP COLUMN category;"},
      {"an older version", "UPDATE schema_meta SET value = '3' WHERE key = 'schema_version';"},
  };
  for (const auto& [name, sql] : cases) {
    SCOPED_TRACE(name);
    change_and_grow(sql);
    { HistoryStore store = open_store(); }
    auto conn = raw_open(db_path());
    EXPECT_EQ(table_columns(*conn, "asn_cache"), expected_columns().at("asn_cache"));
    const Columns queue = table_columns(*conn, "queue_jobs");
    EXPECT_EQ(std::count(queue.begin(), queue.end(), "category"), 1);
    EXPECT_EQ(raw_column(*conn, "SELECT value FROM schema_meta WHERE key = 'schema_version'"),
              Columns{"4"});
  }
}

TEST(StatementCache, HoldsSixteenAndDropsTheLeastRecentlyUsed) {
  auto opened = Connection::open_in_memory();
  ASSERT_TRUE(opened.ok());
  Connection& conn = *opened.value();
  auto sql = [](int i) { return "SELECT " + std::to_string(i); };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(conn.prepare_cached(sql(i)).ok());
  EXPECT_EQ(conn.cache().size(), 16u);
  ASSERT_TRUE(conn.prepare_cached(sql(0)).ok());  // 0 becomes the most recent
  ASSERT_TRUE(conn.prepare_cached(sql(16)).ok());
  EXPECT_EQ(conn.cache().size(), 16u);
  EXPECT_TRUE(conn.cache().contains(sql(0)));
  EXPECT_FALSE(conn.cache().contains(sql(1)));
  EXPECT_TRUE(conn.cache().contains(sql(16)));

  // A cached statement comes back reset with its bindings cleared.
  {
    auto stmt = conn.prepare_cached("SELECT ?1");
    ASSERT_TRUE(stmt->bind_all(std::int64_t{7}).ok());
    ASSERT_TRUE(stmt->step().value());
  }
  auto again = conn.prepare_cached("SELECT ?1");
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(sqlite3_column_type(again->raw(), 0), SQLITE_NULL);
}


TEST(OpenDefault, OpensHistoryDbInTheHomeDirectory) {
  test::TempDir dir;
  test::ScopedEnv home("KORVEL_HOME", (dir.path() / "krv").string());
  auto store = open_history_store();
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ(store->path.filename(), "history.db");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "krv" / "history.db"));
}


// The sqlite3 shell in a child process, fed through a pipe.
class SqliteShell {
 public:
  explicit SqliteShell(const std::filesystem::path& db) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string path = db.string();
    char* argv[] = {const_cast<char*>("sqlite3"), path.data(), nullptr};
    if (posix_spawnp(&pid_, "sqlite3", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~SqliteShell() { finish(); }

  bool started() const { return pid_ > 0; }
  void send(const std::string& sql) {
    ASSERT_EQ(::write(to_, sql.data(), sql.size()), static_cast<ssize_t>(sql.size()));
  }
  // Reads the shell's output until it holds `marker`.
  bool wait_for(const std::string& marker) {
    std::string seen;
    char buf[256];
    while (seen.find(marker) == std::string::npos) {
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  int finish() {
    if (to_ >= 0) ::close(std::exchange(to_, -1));
    if (from_ >= 0) ::close(std::exchange(from_, -1));
    int status = -1;
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), &status, 0);
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Another process holding the write lock past the busy time-out makes the open fail
// with the busy error; nothing is set aside and the other process's work survives.
TEST(OpenBusy, LockHeldByAnotherProcessIsNotSetAside) {
  test::TempDir dir;
  const std::filesystem::path db = dir.path() / "history.db";
  SqliteShell shell(db);
  if (!shell.started()) GTEST_SKIP() << "the sqlite3 shell is not installed";
  shell.send(
      "PRAGMA journal_mode=WAL;\nCREATE TABLE held (x INTEGER);\nBEGIN IMMEDIATE;\n"
      "INSERT INTO held VALUES (7);\nSELECT 'holding';\n");
  ASSERT_TRUE(shell.wait_for("holding"));

  StoreOptions quick;
  quick.busy_timeout = std::chrono::milliseconds(300);
  auto store = open_history_store(db, quick);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), "sqlite error: database is locked");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.db.bad"));

  shell.send("COMMIT;\n.quit\n");
  EXPECT_EQ(shell.finish(), 0);
  auto reopened = open_history_store(db, quick);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  auto conn = test::raw_open(db);
  EXPECT_EQ(test::raw_column(*conn, "SELECT x FROM held"), std::vector<std::string>{"7"});
}

}  // namespace
}  // namespace korvel
