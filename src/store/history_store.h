// HistoryStore: the handle of the open history.db, and opening it.
//
// Opening creates the parent directory, opens the file in WAL mode with a busy
// time-out, runs the schema step (once per process for an unchanged file) and the
// one-time history.json import. A file SQLite reports as damaged or not a database
// (SQLITE_CORRUPT, SQLITE_NOTADB) is set aside as "{path}.bad" together with its
// -wal and -shm files (as "{path}.bad-wal", "{path}.bad-shm"; nothing is deleted but
// the side files of the previous set-aside copy) and a fresh database is created.
// SQLite removes the side files of a connection it closes, also when it rejects the
// database: a file without SQLite's header is refused before SQLite opens it, and
// for a file SQLite opens and then rejects, the side files present before the open
// are kept under second names (hard links) across it (the -shm index as SQLite
// left it). Nothing here opens and closes a descriptor of the database or its side
// files while SQLite may hold locks on them: SQLite's locks belong to the process,
// and closing any descriptor of a file drops them all. A database or history.json
// that is there but no regular file (a FIFO, a socket, a device) is refused with
// Failure "{path} is not a regular file".
// Every other failure (busy past the time-out, read-only or full disk, ...) is
// returned as Failure "sqlite error: {}" and no file is touched.
//
// The handle is cheap to copy; copies share one connection behind one mutex, which
// every store operation holds for its whole run. The database closes when the last
// copy goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/outcome.h"
#include "store/connection.h"
#include "store/db_error.h"
#include "store/local_time.h"

namespace korvel {

struct StoreOptions {
  // How long SQLite waits for a lock held by another connection before reporting busy.
  std::chrono::milliseconds busy_timeout{10000};
  // Source of every time text the store writes (its local time); the real clock when null.
  std::shared_ptr<const Clock> clock;
};

// A connection and the mutex that serialises its use.
struct SharedConnection {
  std::mutex mutex;
  std::unique_ptr<Connection> conn;
};

// The connection, locked for as long as the guard lives.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(SharedConnection& shared) : lock_(shared.mutex), conn_(*shared.conn) {}
  Connection& operator*() const { return conn_; }
  Connection* operator->() const { return &conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection& conn_;
};

struct HistoryStore {
  std::filesystem::path path;                     // the database path the caller passed
  std::shared_ptr<SharedConnection> connection;   // shared by every copy of the handle
  std::size_t keep = 50;                          // newest downloads rows kept
  std::shared_ptr<const Clock> clock;        // never null in an opened handle

  ConnectionGuard lock() const { return ConnectionGuard(*connection); }
  std::string now() const { return local_time_text(*clock); }
};

// Opens (creating, migrating, importing and recovering as described above).
Result<HistoryStore> open_history_store(const std::filesystem::path& db_path,
                                        const StoreOptions& options = {});

// Opens history.db in the program's home directory (history_db_path()).
Result<HistoryStore> open_history_store();

// Opening with recovery of a damaged file; used by open_history_store.
Result<std::unique_ptr<Connection>> open_history_db(const std::filesystem::path& db_path,
                                                    const StoreOptions& options = {});

// One attempt: open, pragmas, schema step (unless already run for this unchanged
// file), legacy import. The connection is closed again on any failure.
DbResult<std::unique_ptr<Connection>> init_schema(const std::filesystem::path& db_path,
                                                  const StoreOptions& options = {});

// Moves a damaged database and its side files to the set-aside names.
Status set_aside_damaged_db(const std::filesystem::path& db_path);

}  // namespace korvel
