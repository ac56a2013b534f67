#include "platform/file_ops.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <system_error>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/leftover_temps.h"
#include "platform/name_removal.h"
#include "platform/uuid.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The unpredictable part of a temporary's name.
constexpr std::size_t kTempRandomChars = 12;

UniqueFd open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// The refusals, each naming the file and what is wrong with it.
Outcome refused_link(const fs::path& path) {
  return Outcome::io(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                     path.string() + " is a symbolic link");
}

Outcome refused_kind(const fs::path& path) {
  return Outcome::io(std::make_error_code(std::errc::invalid_argument),
                     path.string() + " is not a regular file");
}

Outcome refused(const fs::path& path, std::error_code code, std::string_view what) {
  return Outcome::io(code, path.string() + " " + std::string(what));
}

// No std::errc names ESTALE.
std::error_code stale() { return {ESTALE, std::generic_category()}; }

// A file the program writes into again: one name, the running user's.
Outcome judge_writable(const fs::path& path, const struct stat& st) {
  if (st.st_nlink != 1) return refused(path, std::make_error_code(std::errc::too_many_links), "has more than one name");
  if (st.st_uid != ::geteuid()) return refused(path, std::make_error_code(std::errc::operation_not_permitted), "belongs to another user");
  return {};
}

Outcome no_longer_written(const fs::path& path) {
  return refused(path, stale(), "is no longer the file written");
}

// The refusal for what lstat(2) found at a name, or Ok for a regular file.
Outcome judge_entry(const fs::path& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return refused_link(path);
  if (!S_ISREG(st.st_mode)) return refused_kind(path);
  return {};
}

// Why open(2) failed with `err` at `path`: a refusal when the name holds what
// the program must not open, else the system's error.
Outcome open_failure(const fs::path& path, int err, Links links) {
  const Outcome system_error = Outcome::io(std::error_code(err, std::generic_category()));
  if (!(err == EISDIR || err == ENXIO || (err == ELOOP && links == Links::Refuse))) return system_error;
  struct stat st {};
  const int found = links == Links::Refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (found != 0) return system_error;
  Outcome judged = judge_entry(path, st);
  return judged.is_ok() ? system_error : judged;
}

// Opens without waiting on a FIFO, then refuses anything but a regular file.
// A file made new (O_CREAT with O_EXCL) is one: no link, no FIFO stands there.
Result<UniqueFd> open_regular(const fs::path& path, int flags, mode_t mode, Links links) {
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    UniqueFd fd = open_retrying(path, flags, mode);
    if (!fd.valid()) return open_failure(path, errno, links);
    return fd;
  }
  UniqueFd fd = open_retrying(path, flags | O_NONBLOCK, mode);
  if (!fd.valid()) return open_failure(path, errno, links);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Outcome::io(last_error());
  if (!S_ISREG(st.st_mode)) return refused_kind(path);
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return Outcome::io(last_error());
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Hands the descriptor's bytes to `take` a piece at a time, up to the end.
Status read_pieces(int fd, const std::function<Status(std::string_view piece)>& take) {
  std::string buf(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome::io(last_error());
    }
    if (n == 0) return {};
    if (Status s = take(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s) return s;
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::close() {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

Result<std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd = open_retrying(path, O_RDONLY);
  if (!fd.valid()) return Outcome::io(last_error());
  return read_to_end(fd.get(), path, std::numeric_limits<std::size_t>::max());
}

Status read_in_pieces(const fs::path& path, const std::function<Status(std::string_view piece)>& take) {
  UniqueFd fd = open_retrying(path, O_RDONLY);
  if (!fd.valid()) return Outcome::io(last_error());
  return read_pieces(fd.get(), take);
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes, Links links) {
  auto fd = open_regular(path, O_RDONLY, 0, links);
  if (!fd) return std::move(fd).error();
  return read_to_end(fd->get(), path, max_bytes);
}

Outcome file_step_error(int err, std::string_view what, const std::filesystem::path& path) {
  const std::error_code ec(err, std::generic_category());
  return Outcome::io(ec, std::string(what) + " " + path.string() + ": " + ec.message());
}

bool is_refused_file(const Outcome& error) {
  if (error.kind() != OutcomeKind::Io) return false;
  const std::error_code& ec = error.io_error();
  return ec == std::errc::invalid_argument || ec == std::errc::file_too_large ||
         ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::too_many_links ||
         ec == std::errc::operation_not_permitted || ec == stale();
}

Result<std::string> read_to_end(int fd, const fs::path& path, std::size_t max_bytes) {
  std::string out;
  Status read = read_pieces(fd, [&](std::string_view piece) -> Status {
    out.append(piece);
    if (out.size() <= max_bytes) return {};
    return Outcome::io(std::make_error_code(std::errc::file_too_large),
                       path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
  });
  if (!read) return std::move(read).error();
  return out;
}

Result<UniqueFd> open_own_file(const fs::path& path, int flags, mode_t mode) {
  return open_regular(path, flags, mode, Links::Refuse);
}

Status check_own_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (Outcome judged = judge_entry(path, st); !judged.is_ok()) return judged;
  return {};
}

Status fsync_path(const fs::path& path) {
  UniqueFd fd = open_retrying(path, O_RDONLY);
  if (!fd.valid()) return Outcome::io(last_error());
  if (::fsync(fd.get()) != 0) {
    // Some file systems refuse fsync on directories; nothing more can be done there.
    if (errno == EINVAL || errno == EROFS) return {};
    return Outcome::io(last_error());
  }
  return {};
}

Status copy_file_bytes(const fs::path& from, const fs::path& to) {
  auto bytes = read_regular_file(from, std::numeric_limits<std::size_t>::max());
  if (!bytes) return std::move(bytes).error();
  if (Status s = check_own_file(to); !s) return s;
  remove_leftover_temps(to);
  return write_file_atomically(to, *bytes, temp_beside(to), Durability::Unflushed);
}

TempName temp_beside(const fs::path& target) {
  // Built as text and made a path once: each path append parses it again.
  std::string prefix = target.native();
  prefix += kTempBesideMark;
  prefix += std::to_string(::getpid());
  prefix += '-';
  return {fs::path(std::move(prefix)), ""};
}

void remove_leftover_temps(const fs::path& target) { run_leftover_temps().remove_beside(target); }

void remove_unplaced_replacements(const fs::path& target,
                                  const std::function<bool(std::string_view content)>& own) {
  run_leftover_temps().remove_unplaced_beside(target, own);
}

Result<OwnFile> open_own_writable(const fs::path& path, Creation creation, mode_t mode) {
  for (;;) {
    if (creation != Creation::ExistingOnly) {
      auto made = open_regular(path, O_RDWR | O_CREAT | O_EXCL, mode, Links::Refuse);
      if (made) return OwnFile{std::move(made).value(), true};
      if (creation == Creation::NewOnly) return std::move(made).error();
      if (made.error().kind() != OutcomeKind::Io || made.error().io_error() != std::errc::file_exists) {
        return std::move(made).error();
      }
    }
    auto opened = open_regular(path, O_RDWR, 0, Links::Refuse);
    if (!opened) {
      // Removed between the two opens: create it after all.
      if (creation == Creation::NewOrExisting && opened.error().kind() == OutcomeKind::Io &&
          opened.error().io_error() == std::errc::no_such_file_or_directory) {
        continue;
      }
      return std::move(opened).error();
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return Outcome::io(last_error());
    if (Outcome judged = judge_writable(path, st); !judged.is_ok()) return judged;
    return OwnFile{std::move(opened).value(), false};
  }
}

Result<TempFile> create_temp_file(const TempName& name, mode_t mode) {
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    fs::path path = name.prefix;
    path += random_name_part(kTempRandomChars) + name.suffix;
    UniqueFd fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd.valid()) return TempFile{std::move(fd), std::move(path)};
    if (errno != EEXIST) return Outcome::io(last_error());
  }
  return Outcome::io(std::make_error_code(std::errc::file_exists));
}

void remove_leftovers_of_gone_processes(const fs::path& dir, std::string_view prefix, char separator) {
  std::vector<std::string> gone;
  system_directory_names().read(dir, [&](std::string_view name) {
    if (left_by_gone_process(name, prefix, separator)) gone.emplace_back(name);
  });
  for (const std::string& name : gone) ::unlink((dir / name).c_str());
}

namespace {

// Whether `path` (a link not followed) names the file `open` describes.
bool names_file(const fs::path& path, const struct stat& open) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

// A second name for the file open at `fd`, never replacing one.
std::error_code link_open_file(int fd, const fs::path& to) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return last_error();
}

// Where no second name can be made (no /proc, a file system without links):
// renamed by name, the names checked before (by the caller) and after.
// `open` is the open file's fstat: its device and inode never change.
Status rename_checked(const struct stat& open, const fs::path& from, const fs::path& to,
                      Placing placing) {
  const unsigned flags = placing == Placing::KeepExisting ? RENAME_NOREPLACE : 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    if (flags == 0 || (errno != EINVAL && errno != ENOSYS)) return Outcome::io(last_error());
    if (::link(from.c_str(), to.c_str()) != 0) return Outcome::io(last_error());
    remove_name_of_file(from, open.st_dev, open.st_ino);
  }
  if (!names_file(to, open)) return no_longer_written(from);
  return {};
}

bool cannot_link(const std::error_code& ec) {
  return ec != std::errc::file_exists && ec != std::errc::no_space_on_device &&
         ec != std::errc::read_only_file_system && ec != std::errc::permission_denied;
}

// Links the open file (`open` its fstat) under a fresh name beside `to` that
// carries its identity: "{to}.krv-{inode}-{random}" (unplaced_suffix), put in
// `fresh`, so that one a killed run leaves there is known for what it is. The
// error of the last try, if all failed.
std::error_code link_fresh_name(int fd, const struct stat& open, const fs::path& to, fs::path& fresh) {
  std::error_code linked = std::make_error_code(std::errc::file_exists);
  for (int i = 0; i < 100 && linked == std::errc::file_exists; ++i) {
    fresh = to;
    fresh += unplaced_suffix(open.st_ino);
    linked = link_open_file(fd, fresh);
  }
  return linked;
}

// Renames `fresh`, a second name of the open file, over `to`, then checks that
// `to` names it; `written` is the name the error then gives.
Status rename_over(const struct stat& open, const fs::path& fresh, const fs::path& to,
                   const fs::path& written) {
  if (::rename(fresh.c_str(), to.c_str()) != 0) {
    const std::error_code ec = last_error();
    remove_name_of_file(fresh, open.st_dev, open.st_ino);
    return Outcome::io(ec);
  }
  if (!names_file(to, open)) return no_longer_written(written);
  return {};
}

// Links the open file at `to` when nothing stands there; otherwise to a fresh
// name beside `to`, then renames that over `to`.
Status replace_with_open_file(int fd, const struct stat& open, const fs::path& from,
                              const fs::path& to) {
  std::error_code linked = link_open_file(fd, to);
  if (!linked) return {};
  fs::path fresh;
  if (linked == std::errc::file_exists) linked = link_fresh_name(fd, open, to, fresh);
  if (linked) {
    if (cannot_link(linked)) return rename_checked(open, from, to, Placing::Replace);
    return Outcome::io(linked);
  }
  return rename_over(open, fresh, to, from);
}

}  // namespace

Status move_open_file(int fd, const fs::path& from, const fs::path& to, Placing placing) {
  // The descriptor's file is the same throughout: asked once. The names are
  // looked at again at every step, as another process may change them.
  struct stat open {};
  if (::fstat(fd, &open) != 0 || !names_file(from, open)) return no_longer_written(from);
  if (placing == Placing::Replace) {
    if (Status s = replace_with_open_file(fd, open, from, to); !s) return s;
  } else if (std::error_code linked = link_open_file(fd, to)) {
    if (!cannot_link(linked)) return Outcome::io(linked);
    if (Status s = rename_checked(open, from, to, placing); !s) return s;
  }
  // The old name goes while it still names the file; one put there meanwhile stays.
  remove_name_of_file(from, open.st_dev, open.st_ino);
  return {};
}

namespace {

// A new file without a name in `dir`, open for writing (O_TMPFILE); none where
// the system cannot make one. Nothing can stand in its way or take its place,
// and nothing of it is left behind when the program dies before linking it.
Result<std::optional<UniqueFd>> open_nameless(const fs::path& dir, mode_t mode) {
  UniqueFd fd = open_retrying(dir.empty() ? fs::path(".") : dir, O_TMPFILE | O_WRONLY, mode);
  if (fd.valid()) return std::optional<UniqueFd>(std::move(fd));
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::optional<UniqueFd>();
  return Outcome::io(last_error());
}

// Writes `bytes` to the new file open at `fd`, sets its mode and, when told to,
// flushes it.
Status fill(int fd, std::string_view bytes, std::optional<mode_t> mode, bool flushed) {
  if (!write_all(fd, bytes)) return Outcome::io(last_error());
  if (mode && ::fchmod(fd, *mode) != 0) return Outcome::io(last_error());
  if (flushed && ::fsync(fd) != 0) return Outcome::io(last_error());
  return {};
}

void sync_directory_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The new contents are in place; a failed directory sync only weakens durability.
  (void)fsync_path(dir);
}

// Through a nameless file: linked at `target` when nothing is there, else
// linked beside it under a fresh name and renamed over it, flushed first when
// the durability asks it of a replacement. None when no name can be given to
// the file here (no /proc): the caller then writes a named temporary.
std::optional<Status> write_nameless(UniqueFd fd, const fs::path& target, std::string_view bytes,
                                     Durability durability, std::optional<mode_t> mode) {
  bool flushed = durability == Durability::Flushed;
  if (Status s = fill(fd.get(), bytes, mode, flushed); !s) return s;
  std::error_code linked = link_open_file(fd.get(), target);
  if (linked == std::errc::file_exists) {
    if (durability == Durability::FlushedWhenReplacing) {
      flushed = true;
      if (::fsync(fd.get()) != 0) return Status(Outcome::io(last_error()));
    }
    struct stat open {};
    if (::fstat(fd.get(), &open) != 0) return Status(Outcome::io(last_error()));
    fs::path fresh;
    linked = link_fresh_name(fd.get(), open, target, fresh);
    if (!linked) {
      if (Status s = rename_over(open, fresh, target, target); !s) return s;
    }
  }
  if (linked) {
    if (cannot_link(linked)) return std::nullopt;
    return Status(Outcome::io(linked));
  }
  if (fd.close() != 0) return Status(Outcome::io(last_error()));
  if (flushed) sync_directory_of(target);
  return Status();
}

// Through a new temporary with a name: written, then moved over `target`
// through its descriptor (move_open_file).
Status write_named(const fs::path& target, std::string_view bytes, const TempName& temp,
                   Durability durability, std::optional<mode_t> mode) {
  if (durability == Durability::FlushedWhenReplacing) {
    // Whatever stands at the name, a link too, as the nameless way finds it.
    struct stat st {};
    const bool replaces = ::lstat(target.c_str(), &st) == 0 || errno != ENOENT;
    durability = replaces ? Durability::Flushed : Durability::Unflushed;
  }
  const bool flushed = durability == Durability::Flushed;
  auto created = create_temp_file(temp, 0644);
  if (!created) return std::move(created).error();
  UniqueFd& fd = created->fd;
  // Keeps the failing step's error, then removes the temporary file.
  auto fail = [&](Outcome error) {
    remove_name_of_open_file(created->path, fd.get());
    return Status(std::move(error));
  };
  if (Status s = fill(fd.get(), bytes, mode, flushed); !s) return fail(std::move(s).error());
  if (Status moved = move_open_file(fd.get(), created->path, target, Placing::Replace); !moved) {
    return fail(std::move(moved).error());
  }
  if (fd.close() != 0) return Outcome::io(last_error());
  if (flushed) sync_directory_of(target);
  return {};
}

// Whether the name of a temporary named by `temp` fits in a directory entry.
bool temp_name_fits(const TempName& temp) {
  return temp.prefix.filename().native().size() + kTempRandomChars + temp.suffix.size() <= NAME_MAX;
}

// The temporary beside `target` when its name could be too long to make: none
// when it fits whatever the process id (of at most 7 digits).
std::optional<TempName> long_temp_beside(const fs::path& target) {
  constexpr std::size_t kMaxPidDigits = 7;
  const std::size_t longest = target.filename().native().size() + kTempBesideMark.size() +
                              kMaxPidDigits + 1 + kTempRandomChars;
  if (longest <= NAME_MAX) return std::nullopt;
  return temp_beside(target);
}

// A temporary whose name could not be made fails the write, nameless or not,
// as making it would: a target that could be made but never replaced through a
// temporary beside it is not begun. `temp` null: beside target.
Status check_temp_name(const fs::path& target, const TempName* temp) {
  const std::optional<TempName> beside = temp ? std::nullopt : long_temp_beside(target);
  if (!temp && beside) temp = &*beside;
  if (temp && !temp_name_fits(*temp)) return Outcome::io(std::make_error_code(std::errc::filename_too_long));
  return {};
}

// The nameless way where the system has it, the named one elsewhere; `temp`
// (null: temp_beside(target), made only when needed) names the directory.
Status write_through_temporary(const fs::path& target, std::string_view bytes, const TempName* temp,
                               Durability durability, std::optional<mode_t> mode) {
  if (Status s = check_temp_name(target, temp); !s) return s;
  auto nameless = open_nameless(temp ? temp->prefix.parent_path() : target.parent_path(), 0644);
  if (!nameless) return std::move(nameless).error();
  if (*nameless) {
    std::optional<Status> placed = write_nameless(std::move(**nameless), target, bytes, durability, mode);
    if (placed) return std::move(*placed);
  }
  return write_named(target, bytes, temp ? *temp : temp_beside(target), durability, mode);
}

// An error of the system names the file the caller knows.
Status naming_target(const fs::path& target, Status written) {
  if (written || is_refused_file(written.error())) return written;
  return Outcome::io(written.error().io_error(),
                     "cannot write " + target.string() + ": " + written.error().message());
}

}  // namespace

Status write_file_atomically(const fs::path& target, std::string_view bytes, const TempName& temp,
                             Durability durability, std::optional<mode_t> mode) {
  return naming_target(target, write_through_temporary(target, bytes, &temp, durability, mode));
}

Status write_file_atomically(const fs::path& target, std::string_view bytes, Durability durability,
                             std::optional<mode_t> mode) {
  return naming_target(target, write_through_temporary(target, bytes, nullptr, durability, mode));
}

}  // namespace korvel
