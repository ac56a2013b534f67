// Statement: one prepared SQLite statement with typed parameter binding, stepping and
// typed column reads by name.
//
// Values only ever reach SQL through bound parameters. Column reads are strict: an
// integer read accepts only INTEGER, a text read only TEXT, a float read INTEGER or
// REAL; optional reads also accept NULL. Any other type is a binding DbError.
// A statement that came from a StatementCache goes back to it (reset, bindings
// cleared) when destroyed; any other statement is finalised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvel {

class StatementCache;

class Statement {
 public:
  Statement() = default;
  // Takes ownership of `stmt`. With a cache, the statement returns to it under `sql`.
  Statement(sqlite3_stmt* stmt, StatementCache* home = nullptr, std::string sql = {});
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding, parameters numbered from 1.
  DbStatus bind(int index, std::int64_t v);
  DbStatus bind(int index, double v);
  DbStatus bind(int index, bool v);  // stored as 1 or 0
  DbStatus bind(int index, std::string_view v);
  DbStatus bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  DbStatus bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  DbStatus bind(int index, std::nullptr_t);
  template <class T>
  DbStatus bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, nullptr);
  }

  // A binding error unless the statement has exactly `given` parameters.
  DbStatus check_parameters(std::size_t given) const;

  // Binds every argument in order from parameter 1; the count must match the statement.
  template <class... Args>
  DbStatus bind_all(const Args&... args) {
    if (auto st = check_parameters(sizeof...(Args)); !st) return st;
    int index = 0;
    DbStatus result;
    ((result ? (result = bind(++index, args), 0) : 0), ...);
    return result;
  }

  // Advances one row: true when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Runs a statement that must not return rows; gives the number of changed rows.
  // The statement is reset afterwards and can be bound and run again.
  DbResult<std::uint64_t> execute();

  // Typed reads of the current row by column name.
  DbResult<std::int64_t> get_i64(std::string_view column);
  DbResult<double> get_f64(std::string_view column);
  DbResult<std::string> get_text(std::string_view column);
  DbResult<std::optional<std::int64_t>> get_opt_i64(std::string_view column);
  DbResult<std::optional<std::string>> get_opt_text(std::string_view column);
  // Typed reads by column position (0-based).
  DbResult<std::string> get_text_at(int index);

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  DbStatus check_bind(int rc) const;
  DbResult<int> column_index(std::string_view column);
  DbError type_error(int index, int actual) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* home_ = nullptr;
  std::string sql_;
  std::vector<std::string> names_;  // column names, read on first use
};

// Steps through every remaining row and maps each with `map` (Statement& -> DbResult<T>);
// the first failure discards the rows read so far.
template <class T, class Map>
DbResult<std::vector<T>> collect_rows(Statement& stmt, Map map) {
  std::vector<T> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::move(row).error();
    if (!row.value()) return out;
    DbResult<T> item = map(stmt);
    if (!item) return std::move(item).error();
    out.push_back(std::move(item).value());
  }
}

// Collects typed column reads of one row and keeps the first failure, so a row
// mapping reads like a list of fields.
class RowReader {
 public:
  explicit RowReader(Statement& stmt) : stmt_(stmt) {}

  std::int64_t i64(std::string_view column);
  double f64(std::string_view column);
  bool flag(std::string_view column);  // integer, true when not 0
  std::string text(std::string_view column);
  std::optional<std::int64_t> opt_i64(std::string_view column);
  std::optional<std::string> opt_text(std::string_view column);

  bool failed() const { return error_.has_value(); }
  const DbError& error() const { return *error_; }

 private:
  template <class T>
  T take(DbResult<T> r);

  Statement& stmt_;
  std::optional<DbError> error_;
};

}  // namespace korvel
