// DbError and DbResult<T>: the failures of the store's SQLite binding.
//
// A DbError is either an SQLite failure (SQLite returned a result code other than
// success; it carries the extended code and SQLite's message when it gave one) or one
// of the binding's own failures (bad path text, a column of an unexpected type, a
// wrong parameter count, a statement that returned rows where none were expected).
// Nothing outside src/store sees a DbError: the store turns each into an Outcome
// with the text "sqlite error: {message}".
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/outcome.h"

namespace korvel {

struct DbError {
  enum class Source { Sqlite, Binding };

  Source source = Source::Binding;
  int code = 0;          // extended SQLite result code; 0 for the binding's own failures
  std::string message;   // SQLite's message, its code's description, or ours

  static DbError sqlite(int code, std::string message);
  static DbError binding(std::string message);

  bool is_sqlite() const { return source == Source::Sqlite; }
  // The primary result code (the low byte of the extended one).
  int primary_code() const { return code & 0xff; }
  // Whether SQLite judged the database file itself damaged or not a database.
  // Only such a failure justifies setting the file aside.
  bool is_damaged_file() const;
};

// The Outcome callers outside the store see: Failure "sqlite error: {message}".
Outcome sqlite_outcome(const DbError& e);

template <class T>
class [[nodiscard]] DbResult {
 public:
  DbResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  DbResult(DbError err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }
  const DbError& error() const& { assert(!ok()); return std::get<1>(v_); }
  DbError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, DbError> v_;
};

template <>
class [[nodiscard]] DbResult<void> {
 public:
  DbResult() = default;
  DbResult(DbError err) : err_(std::move(err)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const DbError& error() const& { assert(!ok()); return *err_; }
  DbError&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<DbError> err_;
};

using DbStatus = DbResult<void>;

// Success or the failure of `r`, its value dropped.
template <class T>
DbStatus drop_value(DbResult<T> r) {
  if (r) return {};
  return std::move(r).error();
}

}  // namespace korvel
