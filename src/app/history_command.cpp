// The history arm: the newest rows of the download history as one history
// record. The search, type and success filters are echoed, not applied.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/command_arms.h"
#include "cli/debug_form.h"
#include "core/paths.h"
#include "core/text.h"
#include "store/download_history.h"

namespace korvel {

namespace {

JsonValue history_entry_json(const HistoryEntry& e) {
  JsonValue o = JsonValue::object();
  o["adb"] = e.adb;
  o["duration"] = std::isfinite(e.duration) ? JsonValue(e.duration) : JsonValue(nullptr);
  o["filename"] = e.filename;
  o["id"] = e.id;
  o["path"] = e.path;
  o["sha256"] = e.sha256 ? JsonValue(*e.sha256) : JsonValue(nullptr);
  o["size"] = e.size;
  o["success"] = e.success;
  o["target"] = e.target;
  o["timestamp"] = e.timestamp;
  o["type"] = e.type;
  return o;
}

// Whether the home holds no history at all (neither the database nor the
// older history.json beside it, links not followed) and cannot be written,
// so that the database cannot be made there: a read-only home.
bool unwritable_home_without_history(const std::filesystem::path& db) {
  std::error_code ec;
  const auto absent = [&](const std::filesystem::path& p) {
    return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::not_found;
  };
  const std::filesystem::path home = db.parent_path();
  return std::filesystem::is_directory(home, ec) && ::access(home.c_str(), W_OK) != 0 && absent(db) &&
         absent(home / "history.json");
}

}  // namespace

int run_history_arm(const CommandContext& ctx, const AppCommand::History& cmd) {
  const std::int64_t wanted = cmd.limit.value_or(ctx.cli.history_limit);
  const std::size_t limit = wanted < 1 ? 1 : static_cast<std::size_t>(wanted);

  JsonValue entries = JsonValue::array();
  if (!ctx.app.offline) {
    Result<std::vector<HistoryEntry>> rows = [&]() -> Result<std::vector<HistoryEntry>> {
      Result<HistoryStore> store = open_command_history_store(ctx.app, ctx.json);
      // A history never written is empty, also where the database cannot be
      // made (a read-only home).
      if (!store && unwritable_home_without_history(history_db_path())) return std::vector<HistoryEntry>{};
      if (!store) return store.error();
      return list_downloads(*store, limit);
    }();
    if (!rows) return report_error(ctx.app, ctx.json, rows.error());
    for (const HistoryEntry& e : *rows) entries.push_back(history_entry_json(e));
  }

  HistoryRecord record;
  record.count = entries.size();
  record.entries = std::move(entries);
  record.search = ctx.cli.search;
  if (ctx.cli.history_type) record.target_type = ascii_lower(debug_value(*ctx.cli.history_type));
  if (ctx.cli.failed) {
    record.success = false;
  } else if (ctx.cli.success) {
    record.success = true;
  }
  emit_event(ctx.app, ctx.json, std::move(record));
  return 0;
}

}  // namespace korvel
