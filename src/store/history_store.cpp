#include "store/history_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/paths.h"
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

// The older history file beside the database.
fs::path legacy_json_path(const fs::path& db_path) {
  fs::path p = db_path;
  p.replace_filename("history.json");
  return p;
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

// SQLite's file locks are POSIX record locks, which belong to the process: closing
// any descriptor of a file drops every lock the process holds on it, also those of a
// connection still open. So nothing here opens the database or its side files
// itself: the header is read through SQLite's own file layer (which keeps such a
// descriptor open until the process's last lock on the file goes), and the side
// files are kept across the open by second names, not by descriptors.

// The first bytes of the database file, read through SQLite's default file layer;
// none when the file cannot be opened or read.
std::optional<std::string> read_db_head(const fs::path& db_path, std::size_t n) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  auto name = sqlite_file_name(db_path);
  if (vfs == nullptr || !name) return std::nullopt;
  std::string full(static_cast<std::size_t>(vfs->mxPathname) + 1, '\0');
  if (vfs->xFullPathname(vfs, name->c_str(), static_cast<int>(full.size()), full.data()) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  const std::unique_ptr<const char, decltype(&sqlite3_free_filename)> file_name(
      sqlite3_create_filename(full.c_str(), "", "", 0, nullptr), &sqlite3_free_filename);
  if (!file_name) return std::nullopt;  // a null name would open a temporary file
  std::vector<std::byte> storage(static_cast<std::size_t>(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  int out_flags = 0;
  const int opened = vfs->xOpen(vfs, file_name.get(), file,
                                SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &out_flags);
  std::optional<std::string> head;
  sqlite3_int64 size = 0;
  if (opened == SQLITE_OK && file->pMethods->xFileSize(file, &size) == SQLITE_OK) {
    std::string bytes(std::min<std::size_t>(n, static_cast<std::size_t>(size)), '\0');
    if (bytes.empty() || file->pMethods->xRead(file, bytes.data(), static_cast<int>(bytes.size()),
                                               0) == SQLITE_OK) {
      head = std::move(bytes);
    }
  }
  if (file->pMethods != nullptr) file->pMethods->xClose(file);
  return head;
}

// SQLite opens a database's WAL before it reads the file's header, and a connection
// that closes removes the side files it opened. A file that is plainly no database
// (bytes, but not SQLite's header) is therefore judged before SQLite sees it, so that
// its -wal and -shm can be set aside with it as they are.
std::optional<DbError> plainly_not_a_database(const fs::path& db_path) {
  const std::optional<std::string> head = read_db_head(db_path, kSqliteHeader.size());
  if (!head || head->empty() || *head == kSqliteHeader) return std::nullopt;
  return DbError::sqlite(SQLITE_NOTADB, sqlite3_errstr(SQLITE_NOTADB));
}

// Second names (hard links) for the side files present before SQLite opens the
// database. SQLite removes the side files of a connection it closes, also of one
// whose database it then rejects; the set-aside copy takes them from these names.
// The names go when the object does. Where the file system has no hard links the
// side files of a rejected database may be lost; the open itself goes on.
class KeptSideFiles {
 public:
  explicit KeptSideFiles(const fs::path& db_path) {
    static std::atomic<std::uint64_t> serial{0};
    const std::string tag = fmt::format(".keep-{}-{}", ::getpid(), serial++);
    for (std::size_t i = 0; i < kSideSuffixes.size(); ++i) {
      fs::path link = with_suffix(db_path, tag + std::string(kSideSuffixes[i]));
      if (::link(with_suffix(db_path, kSideSuffixes[i]).c_str(), link.c_str()) == 0) {
        links_[i] = std::move(link);
      }
    }
  }
  ~KeptSideFiles() {
    for (const fs::path& link : links_)
      if (!link.empty()) ::unlink(link.c_str());
  }
  KeptSideFiles(const KeptSideFiles&) = delete;
  KeptSideFiles& operator=(const KeptSideFiles&) = delete;

  // Gives the set-aside copy `bad` each kept side file that was gone from its place
  // when the copy was set aside.
  Status restore_to(const fs::path& bad) {
    for (std::size_t i = 0; i < kSideSuffixes.size(); ++i) {
      const fs::path to = with_suffix(bad, kSideSuffixes[i]);
      if (links_[i].empty() || exists_now(to)) continue;
      if (auto st = move_if_present(links_[i], to); !st) return st;
      links_[i].clear();
    }
    return {};
  }

 private:
  std::array<fs::path, kSideSuffixes.size()> links_;
};

// A state file that is there but is no regular file (a FIFO, a socket, a device)
// would block or never end when read: it is refused. A directory is left to the
// reader, which reports it (the database) or skips it (the older history).
Status refuse_special_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_regular_file(st) || fs::is_directory(st)) return {};
  return Outcome::failure(fmt::format("{} is not a regular file", path.string()));
}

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

  if (auto st = import_history_json(*conn, legacy_json_path(db_path), clock_of(options)); !st) {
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

  for (const fs::path& state_file : {db_path, legacy_json_path(db_path)}) {
    if (auto st = refuse_special_file(state_file); !st) return std::move(st).error();
  }

  KeptSideFiles kept(db_path);
  auto first = first_open(db_path, options);
  if (first) return std::move(first).value();
  const DbError& first_error = first.error();
  // Only a file SQLite itself calls damaged is set aside; a busy, read-only or full
  // database is reported and left exactly as it is.
  if (!first_error.is_damaged_file()) return sqlite_outcome(first_error);

  if (auto st = set_aside_damaged_db(db_path); !st) return std::move(st).error();
  if (auto st = kept.restore_to(with_suffix(db_path, ".bad")); !st) return std::move(st).error();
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
