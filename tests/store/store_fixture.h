// Shared helpers of the store tests: a fake clock, a temporary home with a
// database path, and direct SQL look-ups that bypass the store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "store/connection.h"
#include "store/history_store.h"
#include "store/local_time.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace korvel::test {

// A raw connection for looking at or preparing a database behind the store's back.
inline std::unique_ptr<Connection> raw_open(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message);
  return conn.ok() ? std::move(conn).value() : nullptr;
}

inline void raw_exec(Connection& conn, const std::string& sql) {
  auto st = conn.execute_batch(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().message);
}

// The first column of every row of `sql`, as text (NULL as "NULL").
inline std::vector<std::string> raw_column(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  if (!stmt.ok()) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok()) << sql;
    if (!row.ok() || !row.value()) break;
    auto* text = sqlite3_column_text(stmt->raw(), 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  return out;
}

inline std::vector<std::string> table_columns(Connection& conn, const std::string& table) {
  return raw_column(conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// A temporary home with the database path in it and a fixed clock.
class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_.path() / "home" / "history.db"; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  StoreOptions options() const { return StoreOptions{std::chrono::milliseconds(10000), clock_, {}}; }

  HistoryStore open_store() {
    auto store = open_history_store(db_path(), options());
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().text());
    if (!store.ok()) throw std::runtime_error("open failed");
    return std::move(store).value();
  }

  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = local_clock("2024-05-01 13:45:09");
};

}  // namespace korvel::test
