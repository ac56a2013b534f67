// HistoryStore: the handle of the open history.db, and opening it.
//
// Opening creates the parent directory, opens the file in WAL mode with a busy
// time-out, runs the schema step (once per process for an unchanged file) and the
// one-time history.json import. A file SQLite reports as damaged or not a database
// (SQLITE_CORRUPT, SQLITE_NOTADB) is set aside with its -wal and -shm files under
// the first free set-aside name (set_aside.h: "{path}.bad", then "{path}.bad.2",
// ...; an older copy is never replaced) and a fresh database is created.
// SQLite removes the side files of a connection it closes, also when it rejects the
// database: a file without SQLite's header is refused before SQLite opens it, and
// for a file SQLite opens and then rejects, the side files present before the open
// are kept under second names (hard links) across it (the -shm index as SQLite
// left it); those a killed run left behind are removed by the next open. Nothing
// here opens and closes a descriptor of the database or its side files while SQLite
// may hold locks on them: SQLite's locks belong to the process, and closing any
// descriptor of a file drops them all. The database and its side files are the
// store's own (file_guard.h): a symbolic link, a second name, another user's
// file or anything but a regular file at one of their names is refused with a
// Failure naming it ("{path} has more than one name", ...), and a directory at
// the database's name with Failure "{path} is a directory, not a database file".
// A history.json that is there but no regular file (a FIFO, a socket, a device)
// is refused with Failure "{path} is not a regular file"; one past the import's
// bounds is set aside and the history starts empty (legacy_import.h), which
// StoreOptions::notify is told in one line.
// Every other failure (busy past the time-out, read-only or full disk, ...) is
// returned as Failure "sqlite error: {}" and no file is touched.
//
// Several processes share one database. Opening and every store operation hold
// the store's lock shared (store_lock.h), an open of a file not yet in WAL mode
// (a new one) exclusively: SQLite turns a file to WAL in one try at its exclusive
// lock, so two first opens would fail each other. A database judged damaged is judged
// again and set aside under the lock held exclusively, and only while the path
// still names the file judged. An operation first checks that the path still
// names the file its handle opened; when another process has set that file aside
// the handle opens the one there now, so no write lands in a set-aside copy.
//
// The handle is cheap to copy; copies share one connection behind one mutex, which
// every store operation holds for its whole run. The database closes when the last
// copy goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/outcome.h"
#include "store/connection.h"
#include "store/db_error.h"
#include "store/local_time.h"
#include "store/set_aside.h"
#include "store/store_lock.h"

namespace korvel {

struct StoreOptions {
  // How long SQLite waits for a lock held by another connection before reporting busy.
  std::chrono::milliseconds busy_timeout{10000};
  // Source of every time text the store writes (its local time); the real clock when null.
  std::shared_ptr<const Clock> clock;
  // Told the one line the user should see about what opening did (an older
  // history.json set aside, legacy_import.h); nothing is told when null.
  std::function<void(const std::string&)> notify;
};

// A connection, the file it has open, and the mutex that serialises its use.
// The last connection to a database checkpoints it and deletes its -wal and -shm
// by name when it closes, unless SQLite finds the file moved; it closes under the
// store's lock, so that no set-aside happens between that look and the deletion.
struct SharedConnection {
  std::mutex mutex;
  std::unique_ptr<Connection> conn;
  std::filesystem::path path;  // the database path; empty for the in-memory stand-in
  std::optional<FileId> file;  // the database file as opened; none when unknown
  KeptLockFile lock_file;      // the store's lock, taken per operation

  SharedConnection() = default;
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;
  ~SharedConnection();
};

// The connection, locked in the process and between processes for as long as the
// guard lives.
class ConnectionGuard {
 public:
  ConnectionGuard(std::unique_lock<std::mutex> lock, StoreLock store_lock, Connection& conn)
      : lock_(std::move(lock)), store_lock_(std::move(store_lock)), conn_(&conn) {}
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  StoreLock store_lock_;
  Connection* conn_;
};

struct HistoryStore {
  std::filesystem::path path;                     // the database path the caller passed
  std::shared_ptr<SharedConnection> connection;   // shared by every copy of the handle
  std::size_t keep = 50;                          // newest downloads rows kept
  std::shared_ptr<const Clock> clock;        // never null in an opened handle
  std::chrono::milliseconds busy_timeout{10000};
  std::function<void(const std::string&)> notify;  // as StoreOptions::notify

  // The connection for one operation, on the database the path names now (opened
  // anew when another process has set the handle's file aside). Fails as opening does.
  Result<ConnectionGuard> lock() const;
  std::string now() const { return local_time_text(*clock); }
};

// Opens (creating, migrating, importing and recovering as described above).
Result<HistoryStore> open_history_store(const std::filesystem::path& db_path,
                                        const StoreOptions& options = {});

// Opens history.db in the program's home directory (history_db_path()).
Result<HistoryStore> open_history_store();

// An opened database: the connection, the file it has open, and the store's lock
// under which it was opened (shared, or exclusive after a set-aside), still held.
struct OpenedDb {
  std::unique_ptr<Connection> conn;
  std::optional<FileId> file;
  StoreLock lock;
};

// Opening with recovery of a damaged file; used by open_history_store and by a
// handle whose file was set aside.
Result<OpenedDb> open_history_db(const std::filesystem::path& db_path,
                                 const StoreOptions& options = {});

// One attempt: open, pragmas, schema step (unless already run for this unchanged
// file), legacy import. The connection is closed again on any failure.
DbResult<std::unique_ptr<Connection>> init_schema(const std::filesystem::path& db_path,
                                                  const StoreOptions& options = {});

}  // namespace korvel
