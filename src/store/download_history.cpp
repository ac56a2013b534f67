#include "store/download_history.h"

#include <cmath>
#include <limits>

namespace korvel {

namespace {

// Every row older than the newest ?1: the oldest row kept is the one past the
// (count - ?1) oldest, and every smaller id goes. The count comes from the
// table's pages, and the walk to that row from the oldest end passes only the
// rows that go (one, at a download). With ?1 or fewer rows the offset is not
// positive, which counts as none: the oldest row bounds the delete, and
// nothing is smaller. (The same rows as "id NOT IN (the newest ?1 ids)".)
constexpr std::string_view kTrimSql =
    "DELETE FROM downloads WHERE id < (SELECT id FROM downloads ORDER BY id LIMIT 1 "
    "OFFSET (SELECT count(*) FROM downloads) - ?1)";
constexpr std::string_view kListSql = "SELECT * FROM downloads ORDER BY id DESC LIMIT ?";

// A count as a positive SQL integer: 0 becomes 1, values beyond the signed range are capped.
std::int64_t sql_count(std::size_t n) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  if (n == 0) return 1;
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

DbStatus insert_row(Connection& conn, const HistoryEntry& e, const std::string& now) {
  return drop_value(conn.execute_cached(kInsertDownloadSql, now, e.target, e.type, e.filename,
                                        e.path, e.size, round_duration(e.duration), e.success,
                                        e.adb, e.sha256));
}

// The row committed on its own after `failure` lost the transaction that held
// it; `failure` is still reported, and the table stays untrimmed.
Status insert_row_alone(Connection& conn, const HistoryEntry& e, const std::string& now,
                        const DbError& failure) {
  if (conn.in_transaction()) (void)conn.execute_cached("ROLLBACK");
  if (auto st = insert_row(conn, e, now); !st) return sqlite_outcome(st.error());
  return sqlite_outcome(failure);
}

DbResult<HistoryEntry> entry_from_row(Statement& row) {
  RowReader r(row);
  HistoryEntry e;
  e.id = r.i64("id");
  e.timestamp = r.text("timestamp");
  e.target = r.text("target");
  e.type = r.text("type");
  e.filename = r.text("filename");
  e.path = r.text("path");
  e.size = r.i64("size");
  e.duration = r.f64("duration");
  e.success = r.flag("success");
  e.adb = r.flag("adb");
  e.sha256 = r.opt_text("sha256");
  if (r.failed()) return r.error();
  return e;
}

DbResult<std::vector<HistoryEntry>> read_rows(Connection& conn, std::int64_t limit) {
  auto stmt = conn.prepare_cached(kListSql);
  if (!stmt) return std::move(stmt).error();
  if (auto st = stmt->bind_all(limit); !st) return std::move(st).error();
  return collect_rows<HistoryEntry>(*stmt, entry_from_row);
}

}  // namespace

double round_duration(double seconds) {
  double scaled = seconds * 100.0;
  double rounded = std::round(scaled);  // halves away from zero
  if (std::fabs(scaled - std::trunc(scaled)) == 0.5) rounded = 2.0 * std::round(scaled / 2.0);
  return rounded / 100.0;
}

// The row and the trim share one transaction: one commit, and one round of
// file locks, per download instead of two. A failed trim still keeps the row.
// A statement's error leaves the transaction open and the row is committed
// with it; an error that ended the transaction (a full disk, an I/O error, no
// memory), or a failed commit, took the row along, so it is written again on
// its own.
Status record_download(const HistoryStore& store, const HistoryEntry& entry) {
  auto guard = store.lock();
  if (!guard) return std::move(guard).error();
  ConnectionGuard& conn = *guard;
  const std::string now = store.now();
  if (auto begun = conn->execute_cached("BEGIN IMMEDIATE"); !begun) return sqlite_outcome(begun.error());
  if (auto st = insert_row(*conn, entry, now); !st) {
    (void)conn->execute_cached("ROLLBACK");
    return sqlite_outcome(st.error());
  }
  auto trimmed = conn->execute_cached(kTrimSql, sql_count(store.keep));
  if (!trimmed && !conn->in_transaction()) {
    return insert_row_alone(*conn, entry, now, trimmed.error());
  }
  if (auto committed = conn->execute_cached("COMMIT"); !committed) {
    return insert_row_alone(*conn, entry, now, committed.error());
  }
  if (!trimmed) return sqlite_outcome(trimmed.error());
  return {};
}

Result<std::vector<HistoryEntry>> list_downloads(const HistoryStore& store, std::size_t limit) {
  auto guard = store.lock();
  if (!guard) return std::move(guard).error();
  ConnectionGuard& conn = *guard;
  auto rows = read_rows(*conn, sql_count(limit));
  if (!rows) return sqlite_outcome(rows.error());
  return std::move(rows).value();
}

}  // namespace korvel
