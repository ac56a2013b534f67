/*
 * Opens SQLite databases and runs SQL on them, with failures turned into DbError values. A path is
 * checked as text, then opened by name or, on a read-only mount, through an immutable URI;
 * in-memory opens join them in open_text, which installs the file guard before SQLite opens
 * anything. SQL is compiled afresh or comes through the statement cache.
 */
#include "store/connection.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "store/file_guard.h"

namespace korvel {

// The header gives the flags as a bare number, so the build stops here if number and names drift
// apart.
static_assert(Connection::kOpenFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
               SQLITE_OPEN_NOFOLLOW));

DbResult<std::string> sqlite_file_name(const std::filesystem::path& path) {
  std::string text = path.native();
  if (!is_valid_utf8(text)) return DbError::binding("invalid path: not valid UTF-8 text");
  // SQLite takes the name as a C string and would stop at the NUL, opening a different, shorter
  // name.
  if (text.find('\0') != std::string::npos) {
    return DbError::binding("invalid path: holds a NUL character");
  }
  // With URI names switched on, "file:..." would be read as a URI with options.
  if (text.rfind("file:", 0) == 0) text.insert(0, "./");
  return text;
}

namespace {

// Whether the database is on a file system mounted read-only: nothing can
// change it there, and SQLite cannot make the side files a WAL reader needs.
bool on_read_only_file_system(const std::filesystem::path& path) {
  struct statvfs fs {};
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && ::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

// The URI of a database SQLite is to read as it stands: no locks, no side files.
std::string immutable_uri(const std::string& name) {
  std::string uri = "file:";
  // Escaping byte by byte keeps a '?' or '#' in the name from ending the path early: "a b?.db"
  // becomes "file:a%20b%3F.db?immutable=1".
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

DbResult<std::unique_ptr<Connection>> Connection::open_text(const std::string& name) {
  guard_sqlite_file_opens();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, and its code and message must be read before it
    // is closed.
    DbError err = db != nullptr ? DbError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                                : DbError::sqlite(rc, "");
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path) {
  auto name = sqlite_file_name(path);
  if (!name) return std::move(name).error();
  if (on_read_only_file_system(path)) return open_text(immutable_uri(path.native()));
  return open_text(*name);
}

DbResult<std::unique_ptr<Connection>> Connection::open_in_memory() { return open_text(":memory:"); }

Connection::~Connection() {
  // Statements not yet finalized would make sqlite3_close_v2 put off the real close, so the cached
  // ones go first.
  cache_.clear();
  sqlite3_close_v2(db_);
}

DbError Connection::last_error() const {
  return DbError::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

DbStatus Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // Capped before the narrowing cast: 3000000000 ms becomes 2147483647, not a negative number,
  // which would switch waiting off.
  auto ms = std::min<std::chrono::milliseconds::rep>(timeout.count(),
                                                     std::numeric_limits<int>::max());
  if (sqlite3_busy_timeout(db_, static_cast<int>(ms)) != SQLITE_OK) return last_error();
  return {};
}

DbStatus Connection::execute_batch(std::string_view sql) {
  while (!trim_ascii(sql).empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) return last_error();
    // Only the first statement was compiled, and tail points past it. A later one is compiled
    // after the earlier ones ran, so it can use tables they made.
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (raw == nullptr) continue;  // a comment or a lone semicolon
    Statement stmt(raw);
    auto stepped = stmt.step();
    if (!stepped) return std::move(stepped).error();
  }
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return DbError::binding("statement text too long");
  }
  sqlite3_stmt* raw = nullptr;
  // No tail is asked for, so text after the first statement is ignored without an error.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return last_error();
  if (raw == nullptr) return DbError::binding("empty statement");
  return Statement(raw);
}

DbResult<Statement> Connection::prepare_cached(std::string_view sql) { return cache_.prepare(sql); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace korvel
