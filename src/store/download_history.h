// The download history: one downloads row per successful direct download, newest
// kept, oldest trimmed beyond the handle's `keep` (50).
//
// record_download stamps the row with the store clock's local time (the entry's own
// id and timestamp are ignored) and rounds the duration to hundredths, ties to even.
// Every database failure is reported as Failure "sqlite error: {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "store/history_store.h"

namespace korvel {

struct HistoryEntry {
  std::int64_t id = 0;      // assigned by the database; ignored when writing
  std::string timestamp;    // local time of the write; ignored when writing
  std::string target;
  std::string type;         // target type text, e.g. "direct"
  std::string filename;
  std::string path;
  std::int64_t size = 0;    // bytes
  double duration = 0.0;    // seconds
  bool success = true;
  bool adb = false;
  std::optional<std::string> sha256;

  bool operator==(const HistoryEntry&) const = default;
};

// The insert of one downloads row: ten positional parameters in the order timestamp,
// target, type, filename, path, size, duration, success, adb, sha256.
inline constexpr std::string_view kInsertDownloadSql =
    "INSERT INTO downloads (timestamp, target, type, filename, path, size, duration, success, "
    "adb, sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Seconds rounded to hundredths, exact halves going to the even hundredth.
double round_duration(double seconds);

// Writes one row, then trims the table to the newest `keep` rows, in one
// transaction. A failed trim is reported, and the row is kept all the same.
Status record_download(const HistoryStore& store, const HistoryEntry& entry);

// The newest rows, highest id first, at most `limit` of them (0 counts as 1).
Result<std::vector<HistoryEntry>> list_downloads(const HistoryStore& store, std::size_t limit);

}  // namespace korvel
