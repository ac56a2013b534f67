/*
 * Brings a SQLite file to the current table layout from one ordered list of steps, which serves
 * both to check and to change. apply_schema takes the write lock, lets schema_is_current walk the
 * list read-only, and only when something differs has run_schema_steps walk it again and carry it
 * out. Order matters: a table is created before its columns are checked, and schema_meta before
 * the version row is written. A create statement leaves an existing table as it is, so a column
 * added later reaches older files only through an EnsureColumn step.
 */
#include "store/schema.h"

#include <sqlite3.h>

#include <optional>
#include <span>
#include <string>

namespace korvel {

namespace {

// The primary key is what lets INSERT OR REPLACE in set_schema_version overwrite the old version
// instead of adding a second row.
constexpr std::string_view kCreateSchemaMeta =
    "CREATE TABLE IF NOT EXISTS schema_meta ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL)";

// AUTOINCREMENT keeps the id of a deleted row from being given to a later one.
constexpr std::string_view kCreateDownloads =
    "CREATE TABLE IF NOT EXISTS downloads ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp TEXT NOT NULL, "
    "target TEXT NOT NULL, "
    "type TEXT NOT NULL, "
    "filename TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "size INTEGER NOT NULL DEFAULT 0, "
    "duration REAL NOT NULL DEFAULT 0.0, "
    "success INTEGER NOT NULL DEFAULT 1, "
    "adb INTEGER NOT NULL DEFAULT 0, "
    "sha256 TEXT)";

// The last two columns also have EnsureColumn steps: a new table gets them here, an older one by
// ALTER. Both definitions must stay the same, or new and old files would differ.
constexpr std::string_view kCreateHostStrategies =
    "CREATE TABLE IF NOT EXISTS host_strategies ("
    "host TEXT PRIMARY KEY, "
    "best_action TEXT NOT NULL DEFAULT 'tier1_native', "
    "connections INTEGER NOT NULL DEFAULT 16, "
    "ip_family TEXT NOT NULL DEFAULT 'auto', "
    "speed_before REAL NOT NULL DEFAULT 0.0, "
    "speed_after REAL NOT NULL DEFAULT 0.0, "
    "supports_range INTEGER, "
    "throttle_class TEXT, "
    "updated_at TEXT NOT NULL, "
    "avg_rtt_ms REAL NOT NULL DEFAULT 0.0, "
    "packet_loss_pct REAL NOT NULL DEFAULT 0.0)";

// avg_rtt_ms and packet_loss_pct always come from the column migrations.
constexpr std::string_view kCreateLearnedProfiles =
    "CREATE TABLE IF NOT EXISTS learned_profiles ("
    "host TEXT NOT NULL, "
    "hour_bucket INTEGER NOT NULL, "
    "network_id TEXT NOT NULL, "
    "connections INTEGER NOT NULL DEFAULT 16, "
    "ip_family TEXT NOT NULL DEFAULT 'auto', "
    "recovery_action TEXT NOT NULL DEFAULT 'tier2_pause_unpause', "
    "speed_before REAL NOT NULL DEFAULT 0.0, "
    "speed_after REAL NOT NULL DEFAULT 0.0, "
    "supports_range INTEGER, "
    "throttle_class TEXT, "
    "updated_at TEXT NOT NULL, "
    "updated_epoch REAL NOT NULL DEFAULT 0.0, "
    "source TEXT NOT NULL DEFAULT 'watchdog', "
    "PRIMARY KEY (host, hour_bucket, network_id))";

constexpr std::string_view kCreateHttpCache =
    "CREATE TABLE IF NOT EXISTS http_cache ("
    "url TEXT PRIMARY KEY, "
    "etag TEXT NOT NULL, "
    "body_json TEXT NOT NULL, "
    "updated_at REAL NOT NULL)";

constexpr std::string_view kCreateHostCaps =
    "CREATE TABLE IF NOT EXISTS host_caps ("
    "host TEXT PRIMARY KEY, "
    "cap INTEGER NOT NULL, "
    "seen INTEGER NOT NULL DEFAULT 0, "
    "updated_epoch REAL NOT NULL DEFAULT 0.0)";

// The columns that may be NULL, such as filename and error, are the ones QueueJob holds as
// optional. An EnsureColumn step adds category to tables made without it.
constexpr std::string_view kCreateQueueJobs =
    "CREATE TABLE IF NOT EXISTS queue_jobs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "target TEXT NOT NULL, "
    "target_type TEXT NOT NULL DEFAULT 'direct', "
    "out_dir TEXT NOT NULL, "
    "filename TEXT, "
    "mirrors_json TEXT NOT NULL DEFAULT '[]', "
    "priority INTEGER NOT NULL DEFAULT 0, "
    "connections INTEGER NOT NULL DEFAULT 16, "
    "status TEXT NOT NULL DEFAULT 'queued', "
    "require_ac INTEGER NOT NULL DEFAULT 1, "
    "pause_on_low_power INTEGER NOT NULL DEFAULT 0, "
    "when_fast_bps REAL NOT NULL DEFAULT 0.0, "
    "start_at TEXT, "
    "expected_length INTEGER, "
    "expected_digest TEXT, "
    "category TEXT NOT NULL DEFAULT '', "
    "bytes_downloaded INTEGER NOT NULL DEFAULT 0, "
    "error TEXT, "
    "options_json TEXT NOT NULL DEFAULT '{}', "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)";

constexpr std::string_view kCreateThrottleSamples =
    "CREATE TABLE IF NOT EXISTS throttle_samples ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp TEXT NOT NULL, "
    "epoch REAL NOT NULL, "
    "hour INTEGER NOT NULL, "
    "is_weekend INTEGER NOT NULL DEFAULT 0, "
    "interface TEXT NOT NULL DEFAULT 'en0', "
    "ssid TEXT NOT NULL DEFAULT '', "
    "network_id TEXT NOT NULL DEFAULT 'default', "
    "source TEXT NOT NULL DEFAULT 'active', "
    "target_group TEXT NOT NULL DEFAULT 'international', "
    "host TEXT NOT NULL DEFAULT '', "
    "download_bps REAL NOT NULL DEFAULT 0.0, "
    "upload_bps REAL NOT NULL DEFAULT 0.0, "
    "rtt_ms REAL NOT NULL DEFAULT 0.0, "
    "bytes_used INTEGER NOT NULL DEFAULT 0, "
    "series_json TEXT NOT NULL DEFAULT '[]')";

constexpr std::string_view kCreateThrottleRuns =
    "CREATE TABLE IF NOT EXISTS throttle_runs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "run_id TEXT NOT NULL UNIQUE, "
    "mode TEXT NOT NULL, "
    "isp TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "created_epoch REAL NOT NULL, "
    "budget_bytes INTEGER NOT NULL DEFAULT 0, "
    "bytes_used INTEGER NOT NULL DEFAULT 0, "
    "report_json TEXT NOT NULL)";

constexpr std::string_view kCreateAsnCache =
    "CREATE TABLE IF NOT EXISTS asn_cache ("
    "ip TEXT PRIMARY KEY, "
    "asn TEXT NOT NULL, "
    "country TEXT NOT NULL, "
    "org TEXT NOT NULL, "
    "updated_epoch REAL NOT NULL)";

constexpr SchemaStep create(std::string_view table, std::string_view sql) {
  return {SchemaStepKind::CreateTable, table, {}, sql};
}
// The definition travels in the sql field, and ensure_column puts the ALTER TABLE text in front of
// it.
constexpr SchemaStep ensure(std::string_view table, std::string_view column,
                            std::string_view definition) {
  return {SchemaStepKind::EnsureColumn, table, column, definition};
}

// Takes ASCII letters, digits and underscores with no leading digit: queue_jobs passes, while
// 2jobs, a-b and an empty string do not. A name that passes holds no quote, space or semicolon
// that could end it early inside SQL text.
bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const std::array<std::string_view, 10> kTableNames = {
    "schema_meta", "downloads",        "host_strategies", "learned_profiles", "http_cache",
    "host_caps",   "queue_jobs",       "throttle_samples", "throttle_runs",   "asn_cache"};

// The EnsureColumn steps of one table must stand together for schema_is_current to check them with
// one statement. The version is written before the last three tables are created, but a failure
// there rolls it back too. The version step's column field is the key that is read back, so it
// must match the literal in set_schema_version.
const std::array<SchemaStep, 17> kSchemaSteps = {{
    create("schema_meta", kCreateSchemaMeta),
    create("downloads", kCreateDownloads),
    create("host_strategies", kCreateHostStrategies),
    ensure("host_strategies", "avg_rtt_ms", "avg_rtt_ms REAL NOT NULL DEFAULT 0.0"),
    ensure("host_strategies", "packet_loss_pct", "packet_loss_pct REAL NOT NULL DEFAULT 0.0"),
    create("learned_profiles", kCreateLearnedProfiles),
    ensure("learned_profiles", "source", "source TEXT NOT NULL DEFAULT 'watchdog'"),
    ensure("learned_profiles", "avg_rtt_ms", "avg_rtt_ms REAL NOT NULL DEFAULT 0.0"),
    ensure("learned_profiles", "packet_loss_pct", "packet_loss_pct REAL NOT NULL DEFAULT 0.0"),
    create("http_cache", kCreateHttpCache),
    create("host_caps", kCreateHostCaps),
    create("queue_jobs", kCreateQueueJobs),
    ensure("queue_jobs", "category", "category TEXT NOT NULL DEFAULT ''"),
    {SchemaStepKind::SetVersion, "schema_meta", "schema_version", kSchemaVersion},
    create("throttle_samples", kCreateThrottleSamples),
    create("throttle_runs", kCreateThrottleRuns),
    create("asn_cache", kCreateAsnCache),
}};

// Only a full scan without an exact match leads to the ALTER. The comparison heeds case but
// SQLite's column names do not, so a column stored as Category does not count as category, and the
// ALTER then fails as a duplicate.
DbStatus ensure_column(Connection& conn, std::string_view table, std::string_view column,
                       std::string_view definition) {
  if (!is_identifier(table)) return DbError::binding("invalid table name: " + std::string(table));
  auto info = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!info) return std::move(info).error();
  for (;;) {
    auto row = info->step();
    if (!row) return std::move(row).error();
    if (!row.value()) break;
    auto name = info->get_text_at(1);
    if (!name) return std::move(name).error();
    if (name.value() == column) return {};
  }
  // SQLite accepts an added NOT NULL column only with a non-null default, which existing rows then
  // show; each definition in kSchemaSteps has one.
  return drop_value(
      conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(definition)));
}

DbStatus set_schema_version(Connection& conn, std::string_view version) {
  return drop_value(conn.execute(
      "INSERT OR REPLACE INTO schema_meta (key, value) VALUES ('schema_version', ?1)", version));
}

namespace {

// The stored value under `key`; none when there is no such row.
DbResult<std::optional<std::string>> read_schema_meta(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM schema_meta WHERE key = ?1");
  if (!stmt) return std::move(stmt).error();
  if (auto st = stmt->bind_all(key); !st) return std::move(st).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!row.value()) return std::optional<std::string>();
  auto value = stmt->get_text_at(0);
  if (!value) return std::move(value).error();
  return std::optional<std::string>(std::move(value).value());
}

// Whether `table` is a table of the main database, found as CREATE TABLE IF
// NOT EXISTS finds it; a view does not count.
bool table_exists(Connection& conn, std::string_view table) {
  // The C call needs a zero-terminated name, which a string_view does not promise.
  const std::string name(table);
  // With a null column name the call only checks that the table exists.
  return sqlite3_table_column_metadata(conn.raw(), "main", name.c_str(), nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Whether the table of `steps` (EnsureColumn steps of one table) has each of
// their columns under exactly its name, as ensure_column compares: a statement
// naming them is prepared (never run), and the names of its result columns are
// the table's own spellings of them.
bool columns_exist(Connection& conn, std::span<const SchemaStep> steps) {
  // For learned_profiles this becomes SELECT source, avg_rtt_ms, packet_loss_pct FROM
  // main.learned_profiles. The names stay unquoted because SQLite may read an unknown
  // double-quoted name as a string literal, which would hide a missing column. The span must not
  // be empty, as front() is read.
  std::string sql = "SELECT ";
  for (const SchemaStep& step : steps) {
    if (!is_identifier(step.column)) return false;
    if (&step != &steps.front()) sql += ", ";
    sql += step.column;
  }
  if (!is_identifier(steps.front().table)) return false;
  sql += " FROM main.";
  sql += steps.front().table;
  auto stmt = conn.prepare(sql);
  // An unknown table or column already makes the prepare fail.
  if (!stmt) return false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const char* name = sqlite3_column_name(stmt->raw(), static_cast<int>(i));
    // SQLite finds columns without regard to case, so a successful prepare is not enough; the
    // spelling is compared as well.
    if (name == nullptr || steps[i].column != name) return false;
  }
  return true;
}

// Undoes nothing itself when a step fails halfway, so it must run inside the caller's transaction.
DbStatus run_schema_steps(Connection& conn) {
  for (const SchemaStep& step : kSchemaSteps) {
    DbStatus st;
    switch (step.kind) {
      case SchemaStepKind::CreateTable: st = conn.execute_batch(step.sql); break;
      case SchemaStepKind::EnsureColumn: st = ensure_column(conn, step.table, step.column, step.sql); break;
      case SchemaStepKind::SetVersion: st = set_schema_version(conn, step.sql); break;
    }
    if (!st) return st;
  }
  return {};
}

}  // namespace

bool schema_is_current(Connection& conn) {
  for (std::size_t i = 0; i < kSchemaSteps.size(); ++i) {
    const SchemaStep& step = kSchemaSteps[i];
    switch (step.kind) {
      case SchemaStepKind::CreateTable:
        if (!table_exists(conn, step.table)) return false;
        break;
      case SchemaStepKind::EnsureColumn: {
        // The table's migrated columns, one after another in the steps, are
        // looked at together.
        std::size_t end = i + 1;
        // From i = 6, the source step of learned_profiles, end moves to 9, where http_cache is
        // created, so steps 6 to 8 are checked together.
        while (end < kSchemaSteps.size() && kSchemaSteps[end].kind == SchemaStepKind::EnsureColumn &&
               kSchemaSteps[end].table == step.table) {
          ++end;
        }
        if (!columns_exist(conn, std::span(kSchemaSteps).subspan(i, end - i))) return false;
        // Leaves i on the last step of the group, 8 in that case, because the loop's own increment
        // then moves it to 9.
        i = end - 1;
        break;
      }
      case SchemaStepKind::SetVersion: {
        auto stored = read_schema_meta(conn, step.column);
        // A failed read, a missing row and a different version all end here, since an empty
        // optional is unequal to any text.
        if (!stored || *stored != step.sql) return false;
        break;
      }
    }
  }
  return true;
}

DbStatus apply_schema(Connection& conn) {
  // Processes opening a fresh file at the same moment each run the step: a column
  // check and its ALTER must see one state, so the step holds the write lock.
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  // Checking under the lock means a process that waited for another one's migration sees the
  // committed result and skips the steps.
  DbStatus st = schema_is_current(conn) ? DbStatus() : run_schema_steps(conn);
  // COMMIT also follows when nothing was written, to end the transaction and release the lock.
  if (st) st = conn.execute_batch("COMMIT");
  // A failed COMMIT can leave the transaction open, so it is rolled back as well. The result of
  // the rollback is dropped so that st keeps the first error.
  if (!st) (void)conn.execute_batch("ROLLBACK");
  return st;
}

}  // namespace korvel
