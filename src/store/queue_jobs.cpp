/*
 * Stores download jobs as rows of queue_jobs and adds, reads, lists, updates, pauses, resumes and
 * removes them. The helpers in the unnamed namespace work on a connection that is already locked
 * and return database errors; the functions outside it take the store's lock themselves and turn
 * such errors into outcomes with sqlite_outcome. So none of the functions that lock may be called
 * while a guard is held. Mirrors and options travel as JSON text: writing them can fail, while
 * reading unusable text gives an empty value, so the row still loads.
 */
#include "store/queue_jobs.h"

#include <algorithm>

#include "core/outside_json.h"
#include "core/text.h"

namespace korvel {

namespace {

using json = nlohmann::json;

// Status, bytes_downloaded and error are fixed for a new row, whatever the QueueJob passed in
// holds. That leaves 17 placeholders for the 20 columns, filled by position in insert_job.
constexpr std::string_view kInsertSql =
    "INSERT INTO queue_jobs (target, target_type, out_dir, filename, mirrors_json, priority, "
    "connections, status, require_ac, pause_on_low_power, when_fast_bps, start_at, "
    "expected_length, expected_digest, category, bytes_downloaded, error, options_json, "
    "created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?, ?, ?, ?, ?, ?, 0, NULL, ?, ?, ?)";
constexpr std::string_view kGetSql = "SELECT * FROM queue_jobs WHERE id = ?1";
// Higher priority comes first; among equal priorities the lower id does.
constexpr std::string_view kListAllSql =
    "SELECT * FROM queue_jobs ORDER BY priority DESC, id ASC";
constexpr std::string_view kListStatusSql =
    "SELECT * FROM queue_jobs WHERE status = ?1 ORDER BY priority DESC, id ASC";
// Each listed column is overwritten, so the caller has to supply the old value of one it means to
// keep.
constexpr std::string_view kUpdateSql =
    "UPDATE queue_jobs SET status = ?, bytes_downloaded = ?, error = ?, filename = ?, "
    "updated_at = ? WHERE id = ?";

// The statements of one bulk action: the whole-table form and the id-list form,
// whose "{}" becomes one placeholder per id.
struct BulkSql {
  std::string_view all;
  // The id placeholders must come after the time's, since run_bulk binds in that order.
  std::string_view ids;
  bool stamps_time;  // whether the first parameter is the local time
};

// The two forms differ in reach: for the whole table just queued and running jobs are paused,
// while a listed id is paused in any status but completed, a failed job included.
constexpr BulkSql kPause = {
    "UPDATE queue_jobs SET status = 'paused', updated_at = ? WHERE status IN ('queued', 'running')",
    "UPDATE queue_jobs SET status = 'paused', updated_at = ? WHERE id IN ({}) AND status != "
    "'completed'",
    true};
// Resuming also clears the error of an earlier failure and puts running jobs back to queued.
constexpr BulkSql kResume = {
    "UPDATE queue_jobs SET status = 'queued', error = NULL, updated_at = ? WHERE status IN "
    "('paused', 'running', 'failed')",
    "UPDATE queue_jobs SET status = 'queued', error = NULL, updated_at = ? WHERE id IN ({}) AND "
    "status != 'completed'",
    true};
// Has no status condition, so completed and running jobs are deleted as well.
constexpr BulkSql kRemove = {"DELETE FROM queue_jobs", "DELETE FROM queue_jobs WHERE id IN ({})",
                             false};

// 0 becomes 1 and 64 becomes 16. Applied on insert, so the stored number can differ from the one
// asked for.
std::int64_t clamp_connections(std::int64_t n) { return std::clamp<std::int64_t>(n, 1, 16); }

// "?,?,?" for three ids, put in place of "{}".
std::string with_placeholders(std::string_view sql, std::size_t count) {
  // The text must contain "{}": without it find gives npos and replace throws.
  std::string marks;
  for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ",?";
  std::string out(sql);
  out.replace(out.find("{}"), 2, marks);
  return out;
}

DbResult<std::int64_t> insert_job(Connection& conn, const QueueJob& job, const std::string& mirrors,
                                  const std::string& options, const std::string& now) {
  auto done = conn.execute_cached(
      kInsertSql, trim_unicode(job.target), job.target_type, job.out_dir, job.filename, mirrors,
      job.priority, clamp_connections(job.connections), job.require_ac, job.pause_on_low_power,
      job.when_fast_bps, job.start_at, job.expected_length, job.expected_digest, job.category,
      options, now, now);
  if (!done) return std::move(done).error();
  // The rowid belongs to the connection, which all copies of the handle share, so it is read under
  // the same lock as the insert, before another insert can change it.
  return conn.last_insert_rowid();
}

DbResult<std::optional<QueueJob>> read_job(Connection& conn, std::int64_t id) {
  auto stmt = conn.prepare_cached(kGetSql);
  if (!stmt) return std::move(stmt).error();
  if (auto st = stmt->bind_all(id); !st) return std::move(st).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  // An unknown id is an empty optional, not an error.
  if (!row.value()) return std::optional<QueueJob>{};
  auto job = queue_job_from_row(*stmt);
  if (!job) return std::move(job).error();
  return std::optional<QueueJob>(std::move(job).value());
}

DbResult<std::vector<QueueJob>> read_jobs(Connection& conn,
                                          const std::optional<std::string>& status) {
  auto stmt = conn.prepare_cached(status ? kListStatusSql : kListAllSql);
  if (!stmt) return std::move(stmt).error();
  if (status) {
    if (auto st = stmt->bind_all(*status); !st) return std::move(st).error();
  }
  return collect_rows<QueueJob>(*stmt, queue_job_from_row);
}

DbResult<std::uint64_t> run_bulk(Connection& conn, const BulkSql& sql,
                                 const std::vector<std::int64_t>& ids, bool all,
                                 const std::string& now) {
  // No ids and not all means nothing to do, and no "IN ()" is built. When all is set, ids is
  // ignored.
  if (!all && ids.empty()) return std::uint64_t{0};
  // The whole-table text is fixed and worth caching; the other changes with the number of ids, so
  // it is prepared for this one use.
  auto stmt = all ? conn.prepare_cached(sql.all) : conn.prepare(with_placeholders(sql.ids, ids.size()));
  if (!stmt) return std::move(stmt).error();
  // The bool adds 1 for the time: pausing three ids needs 4 parameters, removing the whole table
  // 0.
  if (auto st = stmt->check_parameters(sql.stamps_time + (all ? 0 : ids.size())); !st) {
    return std::move(st).error();
  }
  // Raised before each bind because SQLite numbers parameters from 1: the time, if there is one,
  // takes 1 and the ids follow.
  int index = 0;
  if (sql.stamps_time) {
    if (auto st = stmt->bind(++index, now); !st) return std::move(st).error();
  }
  if (!all) {
    for (std::int64_t id : ids) {
      if (auto st = stmt->bind(++index, id); !st) return std::move(st).error();
    }
  }
  return stmt->execute();
}

Result<std::uint64_t> bulk(const HistoryStore& store, const BulkSql& sql,
                           const std::vector<std::int64_t>& ids, bool all) {
  const std::string now = sql.stamps_time ? store.now() : std::string();
  auto guard = store.lock();
  if (!guard) return std::move(guard).error();
  ConnectionGuard& conn = *guard;
  auto changed = run_bulk(*conn, sql, ids, all, now);
  if (!changed) return sqlite_outcome(changed.error());
  return changed.value();
}

}  // namespace

// Each mirror is dumped on its own and joined with commas; an empty list gives "[]". dump throws
// on text that is not UTF-8, which becomes the Failure.
Result<std::string> mirrors_to_json(const std::vector<std::string>& mirrors) {
  try {
    std::string out = "[";
    for (std::size_t i = 0; i < mirrors.size(); ++i) {
      if (i > 0) out += ",";
      out += json(mirrors[i]).dump();
    }
    return out + "]";
  } catch (const json::exception& e) {
    return Outcome::failure(std::string("failed to serialize queue mirrors: ") + e.what());
  }
}

Result<std::string> options_to_json(const json& options) {
  try {
    return options.dump();
  } catch (const json::exception& e) {
    return Outcome::failure(std::string("failed to serialize queue options: ") + e.what());
  }
}

std::vector<std::string> mirrors_from_json(const std::optional<std::string>& text) {
  if (!text) return {};
  const std::optional<json> doc = read_outside_json(*text);
  if (!doc || !doc->is_array()) return {};
  std::vector<std::string> out;
  for (const json& item : *doc) {
    // One item that is no string drops the whole list: ["a", 1] gives no mirrors, not one.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Missing or unparsable text gives JSON null, the same as a stored "null".
json options_from_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  std::optional<json> doc = read_outside_json(*text);
  if (!doc) return nullptr;
  return std::move(*doc);
}

// Columns are found by name, so their order in the table does not matter. RowReader is asked for
// errors once, after the last read; a new column has to be read above that check, and job must not
// be used before it.
DbResult<QueueJob> queue_job_from_row(Statement& row) {
  RowReader r(row);
  QueueJob job;
  job.mirrors = mirrors_from_json(r.opt_text("mirrors_json"));
  job.options = options_from_json(r.opt_text("options_json"));
  job.id = r.i64("id");
  job.target = r.text("target");
  job.target_type = r.opt_text("target_type").value_or("direct");
  job.out_dir = r.text("out_dir");
  job.filename = r.opt_text("filename");
  job.priority = r.i64("priority");
  job.connections = r.i64("connections");
  job.status = r.opt_text("status").value_or("queued");
  job.require_ac = r.flag("require_ac");
  job.pause_on_low_power = r.flag("pause_on_low_power");
  job.when_fast_bps = r.f64("when_fast_bps");
  job.start_at = r.opt_text("start_at");
  job.expected_length = r.opt_i64("expected_length");
  job.expected_digest = r.opt_text("expected_digest");
  job.category = r.opt_text("category").value_or("");
  job.bytes_downloaded = r.i64("bytes_downloaded");
  job.error = r.opt_text("error");
  job.created_at = r.text("created_at");
  job.updated_at = r.text("updated_at");
  if (r.failed()) return r.error();
  return job;
}

Result<QueueJob> add_queue_job(const HistoryStore& store, const QueueJob& job) {
  const std::string now = store.now();
  // Both texts are made before the lock is taken, so a job that cannot be serialized never reaches
  // the database.
  auto mirrors = mirrors_to_json(job.mirrors);
  if (!mirrors) return std::move(mirrors).error();
  auto options = options_to_json(job.options);
  if (!options) return std::move(options).error();
  std::int64_t id = 0;
  {
    // The block releases the guard before get_queue_job locks the same std::mutex, which a thread
    // cannot take twice.
    auto guard = store.lock();
    if (!guard) return std::move(guard).error();
    ConnectionGuard& conn = *guard;
    auto inserted = insert_job(*conn, job, *mirrors, *options, now);
    if (!inserted) return sqlite_outcome(inserted.error());
    id = inserted.value();
  }
  // Read back so that the caller gets the row as stored, with its id, times, trimmed target and
  // clamped connections. The lock was free in between, so another user of the database may have
  // removed the row by now.
  auto stored = get_queue_job(store, id);
  if (!stored) return std::move(stored).error();
  if (!stored->has_value()) return Outcome::failure("inserted queue job disappeared");
  return std::move(**stored);
}

Result<std::optional<QueueJob>> get_queue_job(const HistoryStore& store, std::int64_t id) {
  auto guard = store.lock();
  if (!guard) return std::move(guard).error();
  ConnectionGuard& conn = *guard;
  auto job = read_job(*conn, id);
  if (!job) return sqlite_outcome(job.error());
  return std::move(job).value();
}

Result<std::vector<QueueJob>> list_queue_jobs(const HistoryStore& store,
                                              const std::optional<std::string>& status) {
  auto guard = store.lock();
  if (!guard) return std::move(guard).error();
  ConnectionGuard& conn = *guard;
  auto jobs = read_jobs(*conn, status);
  if (!jobs) return sqlite_outcome(jobs.error());
  return std::move(jobs).value();
}

// Absent bytes and filename keep the stored values, but an absent error clears the stored one.
// With 500 bytes stored, a call without bytes writes 500 again. An id that does not exist is
// success with nothing written.
Status update_queue_job(const HistoryStore& store, std::int64_t id, std::string_view status,
                        std::optional<std::int64_t> bytes_downloaded,
                        std::optional<std::string> error, std::optional<std::string> filename) {
  auto current = get_queue_job(store, id);
  if (!current) return std::move(current).error();
  if (!current->has_value()) return {};
  const QueueJob& job = **current;
  const std::int64_t bytes = bytes_downloaded.value_or(job.bytes_downloaded);
  const std::optional<std::string> name = filename ? filename : job.filename;

  // get_queue_job has let go of its own guard on return, so locking here does not block on it.
  auto guard = store.lock();
  if (!guard) return std::move(guard).error();
  ConnectionGuard& conn = *guard;
  auto done = conn->execute_cached(kUpdateSql, status, bytes, error, name, store.now(), id);
  if (!done) return sqlite_outcome(done.error());
  return {};
}

Result<std::uint64_t> pause_queue_jobs(const HistoryStore& store,
                                       const std::vector<std::int64_t>& ids, bool all) {
  return bulk(store, kPause, ids, all);
}

Result<std::uint64_t> resume_queue_jobs(const HistoryStore& store,
                                        const std::vector<std::int64_t>& ids, bool all) {
  return bulk(store, kResume, ids, all);
}

// An empty ids without all deletes nothing; emptying the table takes all.
Result<std::uint64_t> remove_queue_jobs(const HistoryStore& store,
                                        const std::vector<std::int64_t>& ids, bool all) {
  return bulk(store, kRemove, ids, all);
}

}  // namespace korvel
