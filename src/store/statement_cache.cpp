/*
 * Lends prepared statements out by SQL text and takes them back for reuse. prepare() moves an
 * entry out of idle_ into a Statement that points back to this cache, and that Statement's
 * release() calls give_back(), which puts it at the front of idle_. The emptied list nodes wait in
 * spare_ meanwhile. Eviction happens only on the way back, so statements in use do not count
 * towards the capacity.
 */
#include "store/statement_cache.h"

#include <sqlite3.h>

#include <limits>

namespace korvel {

// Looks for an exact match of the text, so a difference in spacing means another statement. If the
// same SQL is asked for while its statement is in use, a second one is prepared, and both may
// later lie in idle_.
DbResult<Statement> StatementCache::prepare(std::string_view sql) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->first == sql) {
      Statement stmt(it->second, this, std::move(it->first));
      // The node keeps its old pointer in spare_, but the new Statement owns that statement now.
      // Nothing finalises through spare_, and give_back() overwrites the pair before the node
      // returns to idle_.
      spare_.splice(spare_.begin(), idle_, it);
      return stmt;
    }
  }
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return DbError::binding("statement text too long");
  }
  sqlite3_stmt* raw = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused for long.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return DbError::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
  // SQLite reports success with a null statement for text that holds only blanks or comments.
  if (raw == nullptr) return DbError::binding("empty statement");
  return Statement(raw, this, std::string(sql));
}

void StatementCache::give_back(std::string sql, sqlite3_stmt* stmt) {
  // No spare node is left when the statement was newly prepared and none is waiting from another
  // one; only then is a node allocated.
  if (spare_.empty()) {
    idle_.emplace_front(std::move(sql), stmt);
  } else {
    spare_.front() = {std::move(sql), stmt};
    idle_.splice(idle_.begin(), spare_, spare_.begin());
  }
  // The back of the list is the entry given back longest ago. With a capacity of 16, the 17th idle
  // statement pushes that one out; with 0, each is finalised as soon as it returns.
  while (idle_.size() > capacity_) {
    sqlite3_finalize(idle_.back().second);
    idle_.pop_back();
  }
}

bool StatementCache::contains(std::string_view sql) const {
  for (const auto& entry : idle_) {
    if (entry.first == sql) return true;
  }
  return false;
}

// Statements in use are not in idle_ and are left alone; they still come back through give_back().
// The destructor calls this too, and it has to happen before the connection is closed, because
// sqlite3_close refuses while unfinalised statements remain.
void StatementCache::clear() {
  for (auto& entry : idle_) sqlite3_finalize(entry.second);
  idle_.clear();
}

}  // namespace korvel
