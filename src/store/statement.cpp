/*
 * Carries a prepared SQLite statement through its whole use: values are bound, step() or execute()
 * runs it, the getters read the current row, and release() ends its use. The order matters,
 * because a getter has a row to read only after step() gave true, and SQLite refuses new bindings
 * on a statement that was stepped and not yet reset. Reads by name go through column_index() to a
 * position, then check the stored type before they take the value. RowReader sits on top of these
 * getters and turns their separate results into plain values plus one remembered error.
 */
#include "store/statement.h"

#include <sqlite3.h>

#include <limits>

#include "store/statement_cache.h"

namespace korvel {

namespace {

// Indexed by SQLite's type codes, which run from SQLITE_INTEGER (1) to SQLITE_NULL (5), so the
// order is fixed and entry 0 only fills the gap.
constexpr std::string_view kTypeNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};

// Reads the error from the connection, which keeps only that of its latest call, so this must run
// before anything else uses the connection. After SQLITE_MISUSE the message there may belong to
// another call and is not taken.
DbError last_error(sqlite3_stmt* stmt, int rc) {
  sqlite3* db = sqlite3_db_handle(stmt);
  return DbError::sqlite(sqlite3_extended_errcode(db), rc == SQLITE_MISUSE ? "" : sqlite3_errmsg(db));
}

}  // namespace

Statement::Statement(sqlite3_stmt* stmt, StatementCache* home, std::string sql)
    : stmt_(stmt), home_(home), sql_(std::move(sql)) {}

Statement::~Statement() { release(); }

// Leaves `other` with a null stmt_, so its destructor does nothing and the statement is given back
// or finalised once, by the new owner.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      sql_(std::move(other.sql_)),
      names_(std::move(other.names_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // On self-assignment release() would give away the very statement that is about to be taken
  // over.
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
    sql_ = std::move(other.sql_);
    names_ = std::move(other.names_);
  }
  return *this;
}

// Ends the ownership in one of two ways, and does nothing for a default-made or moved-from object.
// A cache named by home_ must outlive this object, since it is held as a plain pointer.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (home_ != nullptr) {
    // The reset ends a read that stopped before its last row, which would otherwise keep its
    // transaction open while the statement lies idle. It does not touch the bindings, so they are
    // cleared separately; the next user of the same SQL would else start with the old values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    home_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  home_ = nullptr;
}

// Turns a bind call's code into a status. An index outside the statement's parameters, such as 0,
// or 3 where there are two, becomes a binding error; other failures carry SQLite's own code.
DbStatus Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) return DbError::binding("invalid parameter index");
  return last_error(stmt_, rc);
}

DbStatus Statement::check_parameters(std::size_t given) const {
  // SQLite gives the highest parameter number here, not the count of placeholders: "a = ?1 OR b =
  // ?1" expects one value.
  auto expected = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt_));
  if (expected == given) return {};
  return DbError::binding("wrong number of parameters: expected " + std::to_string(expected) +
                          ", given " + std::to_string(given));
}

DbStatus Statement::bind(int index, std::int64_t v) {
  return check_bind(sqlite3_bind_int64(stmt_, index, v));
}

DbStatus Statement::bind(int index, double v) {
  return check_bind(sqlite3_bind_double(stmt_, index, v));
}

DbStatus Statement::bind(int index, bool v) {
  return check_bind(sqlite3_bind_int64(stmt_, index, v ? 1 : 0));
}

DbStatus Statement::bind(int index, std::string_view v) {
  // SQLite takes the length as an int, and a negative one would make it read up to the first NUL
  // instead, so a longer text is turned away before the cast.
  if (v.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return DbError::binding("text parameter too long");
  }
  // SQLITE_TRANSIENT makes SQLite copy the text before the call returns, so the caller's buffer
  // may go away before the statement runs.
  return check_bind(sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()),
                                      SQLITE_TRANSIENT));
}

DbStatus Statement::bind(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

// After a row or the end the statement stays unreset, so it cannot be bound again until execute()
// or release() resets it. After a failure it is reset here.
DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset, which is another call on the same connection.
  DbError err = last_error(stmt_, rc);
  sqlite3_reset(stmt_);
  return err;
}

DbResult<std::uint64_t> Statement::execute() {
  auto r = step();
  if (!r) return std::move(r).error();
  // A SELECT that finds something or an INSERT with RETURNING ends up here at its first row. The
  // reset keeps it from staying active on the connection.
  if (r.value()) {
    sqlite3_reset(stmt_);
    return DbError::binding("execute returned results");
  }
  // The count belongs to the connection, not to this statement: it is that of the last finished
  // INSERT, UPDATE or DELETE, so it is read before anything else runs there.
  auto changed = static_cast<std::uint64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
  sqlite3_reset(stmt_);
  return changed;
}

// Finds the position by comparing names exactly, upper and lower case included, unlike SQL itself.
// Where two result columns share a name, the first one wins. The names are copied once and serve
// all later rows.
DbResult<int> Statement::column_index(std::string_view column) {
  if (names_.empty()) {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      // SQLite gives a null name when memory runs out, and a std::string must not be built from
      // null.
      names_.emplace_back(name != nullptr ? name : "");
    }
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == column) return static_cast<int>(i);
  }
  return DbError::binding("invalid column name: " + std::string(column));
}

// `actual` must be one of SQLite's five type codes, as it indexes kTypeNames. A text value in
// column 2 named "size" gives "invalid column type Text at index: 2, name: size".
DbError Statement::type_error(int index, int actual) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return DbError::binding("invalid column type " + std::string(kTypeNames[actual]) +
                          " at index: " + std::to_string(index) +
                          ", name: " + (name != nullptr ? name : ""));
}

DbResult<std::optional<std::int64_t>> Statement::get_opt_i64(std::string_view column) {
  auto idx = column_index(column);
  if (!idx) return std::move(idx).error();
  // The type is asked before the value, because sqlite3_column_int64 converts silently: the text
  // "abc" would read as 0, and so would NULL.
  int type = sqlite3_column_type(stmt_, *idx);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return type_error(*idx, type);
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, *idx));
}

DbResult<std::int64_t> Statement::get_i64(std::string_view column) {
  auto idx = column_index(column);
  if (!idx) return std::move(idx).error();
  int type = sqlite3_column_type(stmt_, *idx);
  if (type != SQLITE_INTEGER) return type_error(*idx, type);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, *idx));
}

DbResult<double> Statement::get_f64(std::string_view column) {
  auto idx = column_index(column);
  if (!idx) return std::move(idx).error();
  int type = sqlite3_column_type(stmt_, *idx);
  // An integer is widened to double, which is exact up to 2^53; 9007199254740993 comes out as
  // 9007199254740992.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, *idx));
  if (type != SQLITE_FLOAT) return type_error(*idx, type);
  return sqlite3_column_double(stmt_, *idx);
}

DbResult<std::string> Statement::get_text_at(int index) {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return type_error(index, type);
  // The text is fetched before its length, so that the byte count belongs to the UTF-8 form just
  // returned. Building the string from both keeps NUL bytes inside the text, and the copy outlives
  // the next step, which ends SQLite's pointer.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

DbResult<std::string> Statement::get_text(std::string_view column) {
  auto idx = column_index(column);
  if (!idx) return std::move(idx).error();
  return get_text_at(*idx);
}

DbResult<std::optional<std::string>> Statement::get_opt_text(std::string_view column) {
  auto idx = column_index(column);
  if (!idx) return std::move(idx).error();
  // NULL is sorted out first, since get_text_at() would report it as a type error.
  if (sqlite3_column_type(stmt_, *idx) == SQLITE_NULL) return std::optional<std::string>{};
  auto text = get_text_at(*idx);
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(text).value());
}

// On a failure gives T{} (0, an empty string or no value), so the row mapping runs on to its end.
// Such a value looks like a real one, so the caller must check failed() before using the row.
// Later failures are dropped, which leaves the error of the first bad column.
template <class T>
T RowReader::take(DbResult<T> r) {
  if (r) return std::move(r).value();
  if (!error_) error_ = std::move(r).error();
  return T{};
}

std::int64_t RowReader::i64(std::string_view c) { return take(stmt_.get_i64(c)); }
double RowReader::f64(std::string_view c) { return take(stmt_.get_f64(c)); }
// Any integer but 0 is true, so 2 and -1 are as well; after a failed read take() gives 0 and the
// flag is false.
bool RowReader::flag(std::string_view c) { return take(stmt_.get_i64(c)) != 0; }
std::string RowReader::text(std::string_view c) { return take(stmt_.get_text(c)); }
std::optional<std::int64_t> RowReader::opt_i64(std::string_view c) {
  return take(stmt_.get_opt_i64(c));
}
std::optional<std::string> RowReader::opt_text(std::string_view c) {
  return take(stmt_.get_opt_text(c));
}

}  // namespace korvel
