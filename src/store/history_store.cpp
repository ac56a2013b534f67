#include "store/history_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/paths.h"
#include "platform/file_ops.h"
#include "store/legacy_import.h"
#include "store/schema.h"
#include "store/schema_registry.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
constexpr std::string_view kJournalReset = "PRAGMA journal_mode=DELETE; PRAGMA journal_mode=WAL;";
constexpr std::array<std::string_view, 2> kSideSuffixes = {"-wal", "-shm"};
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

const Clock& clock_of(const StoreOptions& options) {
  return options.clock ? *options.clock : *real_clock();
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

bool exists_now(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Moves `from` over `to` when `from` is there.
Status move_if_present(const fs::path& from, const fs::path& to) {
  if (!exists_now(from)) return {};
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Outcome::io(ec);
  return {};
}

// SQLite opens a database's WAL before it reads the file's header, and a connection
// that closes removes the side files it opened. A file that is plainly no database
// (bytes, but not SQLite's header) is therefore judged before SQLite sees it, so that
// its -wal and -shm can be set aside with it.
std::optional<DbError> plainly_not_a_database(const fs::path& db_path) {
  std::ifstream in(db_path, std::ios::binary);
  if (!in) return std::nullopt;
  char head[kSqliteHeader.size()] = {};
  in.read(head, sizeof head);
  const auto read = static_cast<std::size_t>(in.gcount());
  if (read == 0 || std::string_view(head, read) == kSqliteHeader) return std::nullopt;
  return DbError::sqlite(SQLITE_NOTADB, sqlite3_errstr(SQLITE_NOTADB));
}

// Descriptors of the side files present before SQLite opens the database.
// SQLite removes the side files of a connection it closes, also of one whose
// database it then rejects; the set-aside copy takes their bytes from these.
class HeldSideFiles {
 public:
  explicit HeldSideFiles(const fs::path& db_path) {
    for (std::size_t i = 0; i < kSideSuffixes.size(); ++i) {
      fds_[i] = ::open(with_suffix(db_path, kSideSuffixes[i]).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  ~HeldSideFiles() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  HeldSideFiles(const HeldSideFiles&) = delete;
  HeldSideFiles& operator=(const HeldSideFiles&) = delete;

  // Gives the set-aside copy `bad` each held side file that was gone from its
  // place when the copy was set aside.
  Status restore_to(const fs::path& bad) const {
    for (std::size_t i = 0; i < kSideSuffixes.size(); ++i) {
      const fs::path to = with_suffix(bad, kSideSuffixes[i]);
      if (fds_[i] < 0 || exists_now(to)) continue;
      if (auto st = copy_file_bytes("/proc/self/fd/" + std::to_string(fds_[i]), to); !st) return st;
    }
    return {};
  }

 private:
  std::array<int, kSideSuffixes.size()> fds_{};
};

DbResult<std::unique_ptr<Connection>> first_open(const fs::path& db_path,
                                                 const StoreOptions& options) {
  if (auto rejected = plainly_not_a_database(db_path)) return std::move(*rejected);
  return init_schema(db_path, options);
}

}  // namespace

DbResult<std::unique_ptr<Connection>> init_schema(const fs::path& db_path,
                                                  const StoreOptions& options) {
  auto opened = Connection::open(db_path);
  if (!opened) return std::move(opened).error();
  std::unique_ptr<Connection> conn = std::move(opened).value();
  if (auto st = conn->set_busy_timeout(options.busy_timeout); !st) return std::move(st).error();
  if (auto st = conn->execute_batch(kOpenPragmas); !st) return std::move(st).error();

  std::optional<DbKey> key = read_db_key(db_path);
  if (key && schema_done(*key)) return conn;

  if (auto st = apply_schema(*conn); !st) return std::move(st).error();
  mark_schema_done(key);

  fs::path json_path = db_path;
  json_path.replace_filename("history.json");
  if (auto st = import_history_json(*conn, json_path, clock_of(options)); !st) {
    return std::move(st).error();
  }
  return conn;
}

Status set_aside_damaged_db(const fs::path& db_path) {
  const fs::path bad = with_suffix(db_path, ".bad");
  // The side files of an earlier set-aside copy belong to the file being replaced.
  for (std::string_view suffix : kSideSuffixes) {
    std::error_code ec;
    fs::remove(with_suffix(bad, suffix), ec);
    if (ec) return Outcome::io(ec);
  }
  if (auto st = move_if_present(db_path, bad); !st) return st;
  // Committed transactions may still sit in the WAL: keep it with the file it belongs to.
  for (std::string_view suffix : kSideSuffixes) {
    if (auto st = move_if_present(with_suffix(db_path, suffix), with_suffix(bad, suffix)); !st) {
      return st;
    }
  }
  return {};
}

Result<std::unique_ptr<Connection>> open_history_db(const fs::path& db_path,
                                                    const StoreOptions& options) {
  const fs::path parent = db_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Outcome::io(ec);
  }

  const HeldSideFiles held(db_path);
  auto first = first_open(db_path, options);
  if (first) return std::move(first).value();
  const DbError& first_error = first.error();
  // Only a file SQLite itself calls damaged is set aside; a busy, read-only or full
  // database is reported and left exactly as it is.
  if (!first_error.is_damaged_file()) return sqlite_outcome(first_error);

  if (auto st = set_aside_damaged_db(db_path); !st) return std::move(st).error();
  if (auto st = held.restore_to(with_suffix(db_path, ".bad")); !st) return std::move(st).error();
  auto second = init_schema(db_path, options);
  if (!second) {
    return Outcome::failure("sqlite after rotating corrupt DB (" + first_error.message +
                            "): " + second.error().message);
  }
  std::unique_ptr<Connection> conn = std::move(second).value();
  if (auto st = conn->execute_batch(kJournalReset); !st) return sqlite_outcome(st.error());
  return conn;
}

Result<HistoryStore> open_history_store(const fs::path& db_path, const StoreOptions& options) {
  HistoryStore store;
  store.path = db_path;
  store.keep = 50;
  store.clock = options.clock ? options.clock : real_clock();
  auto memory = Connection::open_in_memory();
  if (!memory) return sqlite_outcome(memory.error());
  store.connection = std::make_shared<SharedConnection>();
  store.connection->conn = std::move(memory).value();

  auto opened = open_history_db(db_path, options);
  if (!opened) return std::move(opened).error();
  {
    std::lock_guard lock(store.connection->mutex);
    store.connection->conn = std::move(opened).value();
  }
  return store;
}

Result<HistoryStore> open_history_store() { return open_history_store(history_db_path()); }

}  // namespace korvel
