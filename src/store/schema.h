// The schema of history.db: ten tables, their column migrations and the ordered
// schema step that creates and migrates them.
//
// Running the step on an up-to-date file changes nothing but the stored schema
// version; a column check and its ALTER are idempotent only together, which the
// step's one write transaction makes them. Table and column names reach SQL
// only from the constant tables below. Failures are DbError values.
#pragma once

#include <array>
#include <string_view>

#include "store/connection.h"
#include "store/db_error.h"

namespace korvel {

inline constexpr std::string_view kSchemaVersion = "4";

// A column added to an existing table when it is missing.
struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view definition;  // full column definition for ALTER TABLE ... ADD COLUMN
};

enum class SchemaStepKind { CreateTable, EnsureColumn, SetVersion };

// One step of the schema step; `table` names the table touched, `sql` is the create
// statement, the migration's definition or the version text.
struct SchemaStep {
  SchemaStepKind kind;
  std::string_view table;
  std::string_view column;
  std::string_view sql;
};

// The ten tables in creation order.
extern const std::array<std::string_view, 10> kTableNames;
// The seventeen steps, in the order they run.
extern const std::array<SchemaStep, 17> kSchemaSteps;

// Adds `column` (with `definition`) to `table` unless a column of exactly that name
// exists. Table and column must be plain SQL identifiers.
DbStatus ensure_column(Connection& conn, std::string_view table, std::string_view column,
                       std::string_view definition);

// Writes schema_meta.schema_version.
DbStatus set_schema_version(Connection& conn, std::string_view version);

// Whether the step would change nothing now: every table is there (as CREATE
// TABLE IF NOT EXISTS finds it), every migrated column under exactly its name (as
// ensure_column compares), and the stored schema version is current. Reads only,
// and the schema as SQLite holds it rather than the table_info pragma; a failure
// to read counts as not current.
bool schema_is_current(Connection& conn);

// Runs every step of kSchemaSteps in order inside one BEGIN IMMEDIATE transaction
// (so that processes migrating the same file at once take turns), stopping at the
// first failure, which rolls the whole step back. A schema found current in that
// transaction is left as it is: nothing is written.
DbStatus apply_schema(Connection& conn);

}  // namespace korvel
