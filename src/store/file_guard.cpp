#include "store/file_guard.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "store/set_aside.h"
#include "store/store_lock.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kGuardedSideSuffixes = {"-wal", "-shm", "-journal"};

thread_local std::optional<Outcome> t_refusal;

Outcome refusal(const fs::path& path, std::string_view what) {
  return Outcome::failure(path.string() + " " + std::string(what));
}

// How many of the file's names are second names the store keeps beside it
// across an open of the database.
nlink_t kept_names_of(const fs::path& path, const struct stat& st) {
  const std::string side = path.filename().string();
  nlink_t kept = 0;
  std::error_code ec;
  fs::directory_iterator it(path.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_kept_name_of(side, it->path().filename().string())) continue;
    struct stat other {};
    if (::lstat(it->path().c_str(), &other) == 0 && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino) {
      ++kept;
    }
  }
  return kept;
}

// Looks at the file again (fstat of its descriptor, or lstat of its name); false
// when the name no longer names the file first looked at.
using Restat = std::function<bool(struct stat&)>;

// The database a guarded file belongs to: the file itself, or the name its side
// file's suffix was added to.
fs::path database_of(const fs::path& path) {
  const std::string name = path.string();
  for (std::string_view suffix : kGuardedSideSuffixes) {
    if (name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return path;
}

// Why a regular file found at `path` is not the store's own; none when it is.
// Other processes give the side files kept names and drop them meanwhile: no
// name is added while the names are counted (NamesLock), and the file is looked
// at again after the count, so a name dropped meanwhile is not held against it.
// A file no longer at the name when looked at again (a closing connection
// removed it) is no file of the store's to refuse: what stands there now is
// judged when it is opened.
std::optional<Outcome> judge_regular(const fs::path& path, struct stat st, const Restat& restat) {
  if (st.st_uid != ::geteuid()) return refusal(path, "belongs to another user");
  if (st.st_nlink <= 1) return std::nullopt;
  const NamesLock counting = NamesLock::hold(database_of(path), LockMode::Shared);
  for (int look = 0; look < 3; ++look) {
    const nlink_t kept = kept_names_of(path, st);
    if (!restat(st)) return std::nullopt;
    if (st.st_nlink <= 1 + kept) return std::nullopt;
  }
  return refusal(path, "has more than one name");
}

// What lstat(2) found at the database's name or a side file's. SQLite fails
// on a directory at a side file's name with an I/O error that names no file;
// the refusal names it.
std::optional<Outcome> judge_entry(const fs::path& path, const struct stat& st, bool is_database) {
  if (S_ISLNK(st.st_mode)) return refusal(path, "is a symbolic link");
  if (S_ISDIR(st.st_mode) && is_database) return refusal(path, "is a directory, not a database file");
  if (!S_ISREG(st.st_mode)) return refusal(path, "is not a regular file");
  return judge_regular(path, st, [&](struct stat& again) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      return false;
    }
    again = now;
    return true;
  });
}

// Refuses the open descriptor: SQLite sees open(2) fail.
int refuse(int fd, Outcome why) {
  ::close(fd);
  t_refusal = std::move(why);
  errno = EPERM;
  return -1;
}

bool is_symlink(const char* name) {
  struct stat st {};
  return ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
}

// SQLite's open(2). Besides its files SQLite opens a directory (to sync it) and
// the random source, read-only; those alone may be reached through a link.
// The regular file the descriptor names is judged.
int guarded_open(const char* name, int flags, int mode) {
  const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0;
  int fd = ::open(name, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  const bool link = fd < 0 && errno == ELOOP && is_symlink(name);
  if (link && writes) {
    t_refusal = refusal(name, "is a symbolic link");
    errno = ELOOP;
    return -1;
  }
  if (link) fd = ::open(name, flags | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(fd, Outcome::io(std::error_code(errno, std::generic_category())));
  if (S_ISREG(st.st_mode)) {
    if (link) return refuse(fd, refusal(name, "is a symbolic link"));
    std::optional<Outcome> judged =
        judge_regular(name, st, [fd](struct stat& again) {
          struct stat now {};
          if (::fstat(fd, &now) == 0) again = now;  // else judged as first seen
          return true;  // the descriptor names the file it was opened on
        });
    if (judged) return refuse(fd, std::move(*judged));
  } else if (writes || !(S_ISDIR(st.st_mode) || S_ISCHR(st.st_mode))) {
    return refuse(fd, refusal(name, "is not a regular file"));
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Status check_db_files(const fs::path& db_path) {
  struct stat st {};
  if (::lstat(db_path.c_str(), &st) == 0) {
    if (auto refused = judge_entry(db_path, st, true)) return std::move(*refused);
  }
  for (std::string_view suffix : kGuardedSideSuffixes) {
    const fs::path side = with_suffix(db_path, suffix);
    if (::lstat(side.c_str(), &st) != 0) continue;
    if (auto refused = judge_entry(side, st, false)) return std::move(*refused);
  }
  return {};
}

void guard_sqlite_file_opens() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return;
    vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guarded_open));
  });
}

std::optional<Outcome> take_guard_refusal() {
  std::optional<Outcome> taken = std::move(t_refusal);
  t_refusal.reset();
  return taken;
}

}  // namespace korvel
