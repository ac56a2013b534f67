// StatementCache: the prepared statements of one connection, keyed by their SQL text.
//
// Holds at most `capacity` idle statements; the least recently used one is finalised
// first. A statement taken from the cache is out of it while in use and comes back
// when its Statement is destroyed. Not thread-safe: the connection's lock guards it.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <utility>

#include "store/db_error.h"
#include "store/statement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvel {

class StatementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 16;

  explicit StatementCache(sqlite3* db, std::size_t capacity = kDefaultCapacity)
      : db_(db), capacity_(capacity) {}
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement for `sql`, or a newly prepared one.
  DbResult<Statement> prepare(std::string_view sql);
  // Gives a statement back (already reset); evicts beyond capacity.
  void give_back(std::string sql, sqlite3_stmt* stmt);
  // Finalises every idle statement.
  void clear();

  std::size_t size() const { return idle_.size(); }
  // Whether an idle statement for `sql` is held.
  bool contains(std::string_view sql) const;

 private:
  sqlite3* db_;
  std::size_t capacity_;
  std::list<std::pair<std::string, sqlite3_stmt*>> idle_;  // most recent first
  // The entries of the statements in use, emptied: each goes back to idle_
  // with a statement, so that taking one and giving it back allocates nothing.
  std::list<std::pair<std::string, sqlite3_stmt*>> spare_;
};

}  // namespace korvel
