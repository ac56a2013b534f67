/*
 * Builds the two kinds of DbError, and sorts and words them for the store's callers.
 */
#include "store/db_error.h"

#include <sqlite3.h>

namespace korvel {

DbError DbError::sqlite(int code, std::string message) {
  DbError e;
  e.source = Source::Sqlite;
  e.code = code;
  e.message = message.empty() ? std::string(sqlite3_errstr(code)) : std::move(message);
  return e;
}

DbError DbError::binding(std::string message) {
  DbError e;
  e.source = Source::Binding;
  e.message = std::move(message);
  return e;
}

bool DbError::is_damaged_file() const {
  // Compares primary codes, so extended variants count too: SQLITE_CORRUPT_VTAB, 267, masks to 11,
  // SQLITE_CORRUPT.
  return is_sqlite() && (primary_code() == SQLITE_CORRUPT || primary_code() == SQLITE_NOTADB);
}

Outcome sqlite_outcome(const DbError& e) { return Outcome::failure("sqlite error: " + e.message); }

}  // namespace korvel
