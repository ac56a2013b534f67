// Connection: one open SQLite database with its cache of prepared statements.
//
// Every connection is opened read-write, with create, URI file names and without
// SQLite's own mutex; the owner serialises its use (the store's handle holds a lock
// around every operation). Failures come back as DbError values, never exceptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "store/db_error.h"
#include "store/statement.h"
#include "store/statement_cache.h"

struct sqlite3;

namespace korvel {

class Connection {
 public:
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
  // | SQLITE_OPEN_NOFOLLOW: a symbolic link at the database's name is never opened.
  // A database on a file system mounted read-only is opened as immutable
  // ("file:...?immutable=1"): read as it stands, without locks or side files,
  // which SQLite could not make there.
  static constexpr int kOpenFlags = 0x01008046;

  // Opens a database file. The path must be valid UTF-8 without NUL characters
  // (otherwise a binding DbError and nothing is touched).
  static DbResult<std::unique_ptr<Connection>> open(const std::filesystem::path& path);
  // Opens a private in-memory database.
  static DbResult<std::unique_ptr<Connection>> open_in_memory();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  DbStatus set_busy_timeout(std::chrono::milliseconds timeout);
  // Runs each statement of a batch once; rows a statement returns are ignored.
  DbStatus execute_batch(std::string_view sql);
  // A statement for this call only.
  DbResult<Statement> prepare(std::string_view sql);
  // A statement through the connection's cache (16 statements, least recently used
  // dropped first).
  DbResult<Statement> prepare_cached(std::string_view sql);

  // Prepares (for this call only, or through the cache), binds every argument in order
  // and runs a statement that returns no rows; gives the number of changed rows.
  template <class... Args>
  DbResult<std::uint64_t> execute(std::string_view sql, const Args&... args) {
    return run(prepare(sql), args...);
  }
  template <class... Args>
  DbResult<std::uint64_t> execute_cached(std::string_view sql, const Args&... args) {
    return run(prepare_cached(sql), args...);
  }

  std::int64_t last_insert_rowid() const;
  // Whether a transaction is open. An error can end one without a ROLLBACK
  // (a full disk, an I/O error, RAISE(ROLLBACK) in a trigger).
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }
  const StatementCache& cache() const { return cache_; }

 private:
  explicit Connection(sqlite3* db) : db_(db), cache_(db) {}
  static DbResult<std::unique_ptr<Connection>> open_text(const std::string& name);
  DbError last_error() const;
  template <class... Args>
  static DbResult<std::uint64_t> run(DbResult<Statement> stmt, const Args&... args) {
    if (!stmt) return std::move(stmt).error();
    if (auto st = stmt->bind_all(args...); !st) return std::move(st).error();
    return stmt->execute();
  }

  sqlite3* db_;
  StatementCache cache_;
};

// The file name SQLite is given for `path`: its UTF-8 text, with "./" put in front of
// a relative name that would otherwise read as a "file:" URI. A path that is not valid
// UTF-8 or holds a NUL character is a binding DbError.
DbResult<std::string> sqlite_file_name(const std::filesystem::path& path);

}  // namespace korvel
