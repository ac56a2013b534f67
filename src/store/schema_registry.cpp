/*
 * Keeps one process-wide list of file keys behind a mutex: read_db_key builds a key from the
 * file's metadata, mark_schema_done stores it and schema_done looks it up.
 */
#include "store/schema_registry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvel {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<DbKey> keys;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::optional<DbKey> read_db_key(const std::filesystem::path& db_path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, db_path.c_str(), 0, STATX_BTIME | STATX_SIZE, &stx) != 0) return {};
  // statx can succeed without supplying a creation time, so the mask tells whether the fields were
  // filled.
  if ((stx.stx_mask & STATX_BTIME) == 0 || (stx.stx_mask & STATX_SIZE) == 0) return {};
  DbKey key;
  std::error_code ec;
  key.path = std::filesystem::canonical(std::filesystem::absolute(db_path, ec), ec);
  if (ec) key.path = db_path;
  key.created_sec = stx.stx_btime.tv_sec;
  key.created_nsec = stx.stx_btime.tv_nsec;
  key.size = stx.stx_size;
  return key;
}

bool schema_done(const DbKey& key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return std::find(r.keys.begin(), r.keys.end(), key) != r.keys.end();
}

void mark_schema_done(const std::optional<DbKey>& key) {
  if (!key) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Marking the same key twice adds nothing, but a file that grew has a new size and so gets
  // another entry.
  if (std::find(r.keys.begin(), r.keys.end(), *key) == r.keys.end()) r.keys.push_back(*key);
}

}  // namespace korvel
