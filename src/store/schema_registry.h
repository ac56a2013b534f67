// The process-wide record of database files whose schema step has already run.
//
// A file is known by its DbKey: canonical path, creation time and size. Reopening an
// unchanged file skips the schema step and the legacy import; a file that grew,
// shrank or was replaced gets the (idempotent) step again. Entries are never removed.
// Thread-safe; never fails (a file whose key cannot be read simply has none).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvel {

struct DbKey {
  std::filesystem::path path;       // canonical, or as given when it cannot be resolved
  std::int64_t created_sec = 0;     // creation time as the file system reports it
  std::uint32_t created_nsec = 0;
  std::uint64_t size = 0;

  bool operator==(const DbKey&) const = default;
};

// The key of the database file as it is now; none when its metadata (creation time
// included) cannot be read.
std::optional<DbKey> read_db_key(const std::filesystem::path& db_path);

// Whether the schema step has run for this key in this process.
bool schema_done(const DbKey& key);
// Records that the schema step ran; does nothing without a key.
void mark_schema_done(const std::optional<DbKey>& key);

}  // namespace korvel
