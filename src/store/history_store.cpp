#include "store/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/paths.h"
#include "store/file_guard.h"
#include "store/legacy_import.h"
#include "store/schema.h"
#include "store/schema_registry.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
constexpr std::string_view kJournalReset = "PRAGMA journal_mode=DELETE; PRAGMA journal_mode=WAL;";
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

const Clock& clock_of(const StoreOptions& options) {
  return options.clock ? *options.clock : *real_clock();
}

// The older history file beside the database.
fs::path legacy_json_path(const fs::path& db_path) {
  fs::path p = db_path;
  p.replace_filename("history.json");
  return p;
}

// SQLite's file locks are POSIX record locks, which belong to the process: closing
// any descriptor of a file drops every lock the process holds on it, also those of a
// connection still open. So nothing here opens the database or its side files
// itself: the header is read through SQLite's own file layer (which keeps such a
// descriptor open until the process's last lock on the file goes), and the side
// files are kept across the open by second names, not by descriptors.

// The first bytes of the database file, read through SQLite's default file layer;
// none when the file cannot be opened or read.
std::optional<std::string> read_db_head(const fs::path& db_path, std::size_t n) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  auto name = sqlite_file_name(db_path);
  if (vfs == nullptr || !name) return std::nullopt;
  std::string full(static_cast<std::size_t>(vfs->mxPathname) + 1, '\0');
  if (vfs->xFullPathname(vfs, name->c_str(), static_cast<int>(full.size()), full.data()) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  const std::unique_ptr<const char, decltype(&sqlite3_free_filename)> file_name(
      sqlite3_create_filename(full.c_str(), "", "", 0, nullptr), &sqlite3_free_filename);
  if (!file_name) return std::nullopt;  // a null name would open a temporary file
  std::vector<std::byte> storage(static_cast<std::size_t>(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  int out_flags = 0;
  const int opened = vfs->xOpen(vfs, file_name.get(), file,
                                SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &out_flags);
  std::optional<std::string> head;
  sqlite3_int64 size = 0;
  if (opened == SQLITE_OK && file->pMethods->xFileSize(file, &size) == SQLITE_OK) {
    std::string bytes(std::min<std::size_t>(n, static_cast<std::size_t>(size)), '\0');
    if (bytes.empty() || file->pMethods->xRead(file, bytes.data(), static_cast<int>(bytes.size()),
                                               0) == SQLITE_OK) {
      head = std::move(bytes);
    }
  }
  if (file->pMethods != nullptr) file->pMethods->xClose(file);
  return head;
}

// SQLite opens a database's WAL before it reads the file's header, and a connection
// that closes removes the side files it opened. A file that is plainly no database
// (bytes, but not SQLite's header) is therefore judged before SQLite sees it, so that
// its -wal and -shm can be set aside with it as they are.
std::optional<DbError> plainly_not_a_database(const fs::path& db_path) {
  const std::optional<std::string> head = read_db_head(db_path, kSqliteHeader.size());
  if (!head || head->empty() || *head == kSqliteHeader) return std::nullopt;
  return DbError::sqlite(SQLITE_NOTADB, sqlite3_errstr(SQLITE_NOTADB));
}

// Whether the database at the path is in WAL mode already (bytes 18 and 19 of its
// header are 2). Switching a file to WAL takes SQLite's exclusive lock in one try,
// without its busy handler, so processes meeting a new file at the same moment
// would fail each other with "database is locked": until the file is in WAL mode,
// an open holds the store's lock exclusively.
bool in_wal_mode(const fs::path& db_path) {
  const std::optional<std::string> head = read_db_head(db_path, 20);
  return head && head->size() == 20 && (*head)[18] == 2 && (*head)[19] == 2;
}

// SQLite's own failures name no file; one that kept the database from opening
// gets its path: "sqlite error: {path}: unable to open database file", or the
// guard's refusal naming the file it refused.
Outcome open_failure(const fs::path& db_path, const DbError& error) {
  if (std::optional<Outcome> refused = take_guard_refusal()) return std::move(*refused);
  if (error.primary_code() != SQLITE_CANTOPEN) return sqlite_outcome(error);
  return Outcome::failure(fmt::format("sqlite error: {}: {}", db_path.string(), error.message));
}

DbResult<std::unique_ptr<Connection>> first_open(const fs::path& db_path,
                                                 const StoreOptions& options) {
  if (auto rejected = plainly_not_a_database(db_path)) return std::move(*rejected);
  return init_schema(db_path, options);
}

}  // namespace

DbResult<std::unique_ptr<Connection>> init_schema(const fs::path& db_path,
                                                  const StoreOptions& options) {
  auto opened = Connection::open(db_path);
  if (!opened) return std::move(opened).error();
  std::unique_ptr<Connection> conn = std::move(opened).value();
  if (auto st = conn->set_busy_timeout(options.busy_timeout); !st) return std::move(st).error();
  if (auto st = conn->execute_batch(kOpenPragmas); !st) return std::move(st).error();

  std::optional<DbKey> key = read_db_key(db_path);
  if (key && schema_done(*key)) return conn;

  if (auto st = apply_schema(*conn); !st) return std::move(st).error();
  mark_schema_done(key);

  auto imported = import_history_json(*conn, legacy_json_path(db_path), clock_of(options));
  if (!imported) return std::move(imported).error();
  if (imported.value() && options.notify) options.notify(*imported.value());
  return conn;
}

namespace {

OpenedDb opened(std::unique_ptr<Connection> conn, const fs::path& db_path, StoreLock lock) {
  return OpenedDb{std::move(conn), file_id(db_path), std::move(lock)};
}

// Under the store's lock held exclusively: the file is judged again (another process
// may have set it aside and started a fresh one meanwhile) and, still damaged, set
// aside; a fresh database takes its place.
Result<OpenedDb> recover_damaged_db(const fs::path& db_path, const StoreOptions& options,
                                    KeptSideFiles& kept) {
  auto lock = StoreLock::acquire(db_path, LockMode::Exclusive);
  if (!lock) return std::move(lock).error();
  const std::optional<FileId> judged = file_id(db_path);
  auto again = first_open(db_path, options);
  if (again) return opened(std::move(again).value(), db_path, std::move(*lock));
  const DbError& damage = again.error();
  if (!damage.is_damaged_file()) return open_failure(db_path, damage);

  auto bad = set_aside_damaged_db(db_path, judged);
  if (!bad) return std::move(bad).error();
  if (*bad) {
    if (auto st = kept.restore_to(**bad); !st) return std::move(st).error();
  }
  auto fresh = init_schema(db_path, options);
  if (!fresh) {
    return Outcome::failure("sqlite after rotating corrupt DB (" + damage.message +
                            "): " + fresh.error().message);
  }
  std::unique_ptr<Connection> conn = std::move(fresh).value();
  if (auto st = conn->execute_batch(kJournalReset); !st) return sqlite_outcome(st.error());
  return opened(std::move(conn), db_path, std::move(*lock));
}

}  // namespace

Result<OpenedDb> open_history_db(const fs::path& db_path, const StoreOptions& options) {
  // A name SQLite cannot be given fails before any file, the lock file too, is made.
  if (auto name = sqlite_file_name(db_path); !name) return sqlite_outcome(name.error());
  const fs::path parent = db_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Outcome::io(ec, fmt::format("cannot create {}: {}", parent.string(), ec.message()));
  }
  guard_sqlite_file_opens();
  (void)take_guard_refusal();
  if (auto st = check_db_files(db_path); !st) return std::move(st).error();

  auto lock = StoreLock::acquire(db_path, in_wal_mode(db_path) ? LockMode::Shared : LockMode::Exclusive);
  if (!lock) return std::move(lock).error();
  remove_leftover_kept_files(db_path);
  KeptSideFiles kept(db_path);
  auto first = first_open(db_path, options);
  if (first) return opened(std::move(first).value(), db_path, std::move(*lock));
  // Only a file SQLite itself calls damaged is set aside; a busy, read-only or full
  // database is reported and left exactly as it is.
  if (!first.error().is_damaged_file()) return open_failure(db_path, first.error());
  // The shared lock goes before the exclusive one is asked for: flock converts a
  // lock by dropping it first, and a process waiting for the exclusive lock while it
  // holds the shared one would wait for itself.
  lock->release();
  return recover_damaged_db(db_path, options, kept);
}

Result<HistoryStore> open_history_store(const fs::path& db_path, const StoreOptions& options) {
  HistoryStore store;
  store.path = db_path;
  store.keep = 50;
  store.clock = options.clock ? options.clock : real_clock();
  store.busy_timeout = options.busy_timeout;
  store.notify = options.notify;
  auto memory = Connection::open_in_memory();
  if (!memory) return sqlite_outcome(memory.error());
  store.connection = std::make_shared<SharedConnection>();
  store.connection->conn = std::move(memory).value();

  auto opened = open_history_db(db_path, options);
  if (!opened) return std::move(opened).error();
  {
    std::lock_guard lock(store.connection->mutex);
    store.connection->conn = std::move(opened->conn);
    store.connection->path = db_path;
    store.connection->file = opened->file;
  }
  return store;
}

SharedConnection::~SharedConnection() {
  if (conn && !path.empty()) {
    auto held = StoreLock::acquire(path, LockMode::Shared);
    conn.reset();  // while the lock is held, when it could be taken
  }
}

Result<ConnectionGuard> HistoryStore::lock() const {
  std::unique_lock guard(connection->mutex);
  auto held = connection->lock_file.acquire_shared(path);
  if (!held) return std::move(held).error();
  if (connection->file && file_id(path) == connection->file) {
    return ConnectionGuard(std::move(guard), std::move(*held), *connection->conn);
  }
  // Another process set the file this handle opened aside (or the path names
  // another file by now): the operation runs on the database there now.
  // SQLite sees its file moved and closes without deleting the side files by name.
  held->release();
  connection->conn.reset();
  connection->file.reset();
  auto reopened = open_history_db(path, StoreOptions{busy_timeout, clock, notify});
  if (!reopened) return std::move(reopened).error();
  connection->conn = std::move(reopened->conn);
  connection->file = reopened->file;
  return ConnectionGuard(std::move(guard), std::move(reopened->lock), *connection->conn);
}

Result<HistoryStore> open_history_store() { return open_history_store(history_db_path()); }

}  // namespace korvel
