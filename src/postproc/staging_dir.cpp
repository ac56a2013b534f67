#include "postproc/staging_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/own_names.h"
#include "core/text.h"
#include "postproc/archive_paths.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

// How deep the removal goes: one descriptor is open per level.
constexpr int kMaxRemovalDepth = 256;

Outcome into_io(const fs::path& destination, int err) {
  const std::error_code ec(err, std::system_category());
  return Outcome::io(ec, fmt::format("cannot extract into {}: {}", destination.string(), ec.message()));
}

Outcome member_io(const std::string& member, const fs::path& destination, int err) {
  const std::error_code ec(err, std::system_category());
  return Outcome::io(ec, fmt::format("cannot extract member {} into {}: {}", utf8_bytes_shown(member),
                                     destination.string(), ec.message()));
}

// Gives the link at `at` its target as written, when that differs.
Status write_link_target(const fs::path& at, const std::string& target) {
  const std::string written = written_member_text(target, NameSeparators::SlashOnly);
  if (written == target) return {};
  if (::unlink(at.c_str()) != 0 || ::symlink(written.c_str(), at.c_str()) != 0) {
    return Outcome::io(std::error_code(errno, std::system_category()));
  }
  return {};
}

// Whether `name` in the directory open at `parent` is the entry `st` describes.
bool names_entry(int parent, const std::string& name, const struct stat& st) {
  struct stat now {};
  return ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
         now.st_ino == st.st_ino;
}

// The names in the directory open at `fd`, "." and ".." left out, sorted.
std::vector<std::string> entry_names(int fd) {
  std::vector<std::string> names;
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return names;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes everything inside the directory open at `fd` (the running user's),
// never following a link and never entering another file system.
void empty_directory(int fd, int depth) {
  struct stat top {};
  if (::fstat(fd, &top) != 0) return;
  for (const std::string& name : entry_names(fd)) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    if (st.st_dev != top.st_dev || depth >= kMaxRemovalDepth) continue;
    // A directory the tool made without our write or search permission.
    if (st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
      ::fchmodat(fd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
    }
    UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!sub.valid() || ::fstat(sub.get(), &opened) != 0 || opened.st_ino != st.st_ino) continue;
    empty_directory(sub.get(), depth + 1);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

// Removes the directory `name` in `parent`, open and locked at `fd`, with all
// it holds, while the name still names it.
bool remove_held(int parent, const std::string& name, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !names_entry(parent, name, st)) return false;
  empty_directory(fd, 0);
  return names_entry(parent, name, st) && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

bool remove_abandoned_at(int parent, const std::string& name) {
  if (!is_extraction_temp_name(name)) return false;
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a running extraction's
  return remove_held(parent, name, fd.get());
}

// Whether renameat2 failed for a flag the file system does not know.
bool rename_flag_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// One step of the move into the destination, and what takes it back.
struct Step {
  enum class Kind : std::uint8_t {
    MakeDir,  // a directory where nothing stands
    Place,    // a file or link where nothing stands
    Replace,  // a file or link over the one that stands there
  };
  Kind kind;
  fs::path from;  // in the private directory; empty for MakeDir
  fs::path to;    // in the destination
  std::string member;
  std::optional<std::string> link_target;  // a link's target as stored
  fs::path aside{};  // where the replaced entry went, when the names could not be exchanged
};

// The whole move, checked before any step is taken.
class Move {
 public:
  Move(const fs::path& staging, const fs::path& destination, dev_t device)
      : staging_(staging), destination_(destination), device_(device) {}

  // Plans the move of everything under `from` (the members stored under
  // `stored`); nothing in the destination changes.
  Status plan(const fs::path& from, const std::string& stored);
  // Takes every step, or none.
  Status run();

 private:
  Status plan_directory(const std::string& member, const fs::path& out);
  Status plan_entry(const std::string& member, const fs::path& at, const struct stat& st, const fs::path& out);
  Status check_device(const std::string& member, const fs::path& out) const;
  int take(Step& step);
  void take_back(const Step& step);
  void undo(std::size_t taken);

  fs::path staging_;
  fs::path destination_;
  dev_t device_;
  std::vector<Step> steps_;
  std::map<fs::path, std::size_t> planned_;  // by where it lands, the step
  fs::path aside_dir_;
};

Status Move::plan(const fs::path& from, const std::string& stored) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return member_io(stored, destination_, ec.value());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string member = stored.empty() ? name : stored + "/" + name;
    const fs::path at = from / name;
    auto out = member_output_path(member, destination_, NameSeparators::SlashOnly);
    if (!out) return std::move(out).error();
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return member_io(member, destination_, errno);
    if (!S_ISDIR(st.st_mode)) {
      if (Status ok = plan_entry(member, at, st, *out); !ok) return ok;
      continue;
    }
    // The tool gives a directory its stored mode: ours to move out of.
    if ((st.st_mode & S_IRWXU) != S_IRWXU && ::chmod(at.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) {
      return member_io(member, destination_, errno);
    }
    if (Status ok = plan_directory(member, *out); !ok) return ok;
    if (Status ok = plan(at, member); !ok) return ok;
  }
  return {};
}

// A directory standing there (or a link to one inside) takes the members; so
// does one an earlier member makes.
Status Move::plan_directory(const std::string& member, const fs::path& out) {
  if (const auto seen = planned_.find(out); seen != planned_.end()) {
    const Step& first = steps_[seen->second];
    if (first.kind == Step::Kind::MakeDir) return {};
    return members_written_as_one(first.member, member);
  }
  struct stat there {};
  if (::lstat(out.c_str(), &there) != 0) {
    if (errno != ENOENT) return member_io(member, destination_, errno);
    planned_.emplace(out, steps_.size());
    steps_.push_back({Step::Kind::MakeDir, {}, out, member, std::nullopt});
    return {};
  }
  if (::stat(out.c_str(), &there) != 0 || !S_ISDIR(there.st_mode)) return member_io(member, destination_, ENOTDIR);
  return {};
}

Status Move::plan_entry(const std::string& member, const fs::path& at, const struct stat& st, const fs::path& out) {
  if (const auto seen = planned_.find(out); seen != planned_.end()) {
    return members_written_as_one(steps_[seen->second].member, member);
  }
  std::optional<std::string> target;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    target = fs::read_symlink(at, ec).string();
    if (ec) return member_io(member, destination_, ec.value());
    if (Status ok = write_link_target(at, *target); !ok) {
      return member_io(member, destination_, ok.error().io_error().value());
    }
  }
  Step::Kind kind = Step::Kind::Place;
  struct stat there {};
  if (::lstat(out.c_str(), &there) == 0) {
    if (S_ISDIR(there.st_mode)) return member_io(member, destination_, EISDIR);
    kind = Step::Kind::Replace;
  } else if (errno != ENOENT) {
    return member_io(member, destination_, errno);
  }
  if (Status ok = check_device(member, out); !ok) return ok;
  planned_.emplace(out, steps_.size());
  steps_.push_back({kind, at, out, member, std::move(target)});
  return {};
}

// A name is moved, never copied: where it lands must be on the private
// directory's file system.
Status Move::check_device(const std::string& member, const fs::path& out) const {
  struct stat st {};
  for (fs::path at = out.parent_path(); ::stat(at.c_str(), &st) != 0; at = at.parent_path()) {
    if (errno != ENOENT || !at.has_relative_path()) return member_io(member, destination_, errno);
  }
  if (st.st_dev != device_) return member_io(member, destination_, EXDEV);
  return {};
}

// What stands at `path` now, a link not followed, is a directory.
bool is_directory_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes the step; 0 or the error. A directory put at the name meanwhile is
// never taken into the private directory (which is removed).
int Move::take(Step& step) {
  const char* from = step.from.c_str();
  const char* to = step.to.c_str();
  switch (step.kind) {
    case Step::Kind::MakeDir: return ::mkdir(to, 0777) == 0 ? 0 : errno;
    case Step::Kind::Place:
      if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
      if (!rename_flag_unsupported(errno)) return errno;
      if (struct stat st {}; ::lstat(to, &st) == 0) return EEXIST;
      return ::rename(from, to) == 0 ? 0 : errno;
    case Step::Kind::Replace:
      if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
        if (!is_directory_entry(step.from)) return 0;
        ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
        return EISDIR;
      }
      if (!rename_flag_unsupported(errno)) return errno;
      // Where two names cannot be exchanged, the entry there is moved aside first.
      if (is_directory_entry(step.to)) return EISDIR;
      step.aside = aside_dir_ / std::to_string(&step - steps_.data());
      if (::rename(to, step.aside.c_str()) != 0) {
        const int err = errno;
        step.aside.clear();
        return err;
      }
      if (::rename(from, to) == 0) return 0;
      const int err = errno;
      ::rename(step.aside.c_str(), to);
      step.aside.clear();
      return err;
  }
  return EINVAL;
}

void Move::take_back(const Step& step) {
  switch (step.kind) {
    case Step::Kind::MakeDir: ::rmdir(step.to.c_str()); return;
    case Step::Kind::Place: ::rename(step.to.c_str(), step.from.c_str()); return;
    case Step::Kind::Replace:
      if (step.aside.empty()) {
        ::renameat2(AT_FDCWD, step.to.c_str(), AT_FDCWD, step.from.c_str(), RENAME_EXCHANGE);
        return;
      }
      ::rename(step.to.c_str(), step.from.c_str());
      ::rename(step.aside.c_str(), step.to.c_str());
      return;
  }
}

void Move::undo(std::size_t taken) {
  while (taken > 0) take_back(steps_[--taken]);
}

Status Move::run() {
  // Made before anything moves, so that no member moved out and back ever
  // meets it at its name.
  for (int n = 0; aside_dir_.empty(); ++n) {
    fs::path dir = staging_ / fmt::format(".aside-{}", n);
    if (::mkdir(dir.c_str(), 0700) == 0) aside_dir_ = std::move(dir);
    else if (errno != EEXIST || n > 100) return into_io(destination_, errno);
  }
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (const int err = take(steps_[i]); err != 0) {
      undo(i);
      return member_io(steps_[i].member, destination_, err);
    }
  }
  for (const Step& step : steps_) {
    if (!step.link_target) continue;
    if (Status ok = check_created_link(step.to, step.member, *step.link_target, destination_); !ok) {
      undo(steps_.size());
      return ok;
    }
  }
  return {};
}

}  // namespace

Result<StagingDir> StagingDir::make(const fs::path& destination) {
  const auto cannot = [&](int err) { return into_io(destination, err); };
  UniqueFd parent(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return cannot(errno);
  for (int attempt = 0;; ++attempt) {
    if (attempt > 100) return cannot(EEXIST);
    const std::string name = extraction_temp_name();
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return cannot(errno);
    }
    // A clean or an extraction may take it before it is held, and remove
    // it: then another name is taken.
    UniqueFd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;
      const int err = errno;
      ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
      return cannot(err);
    }
    // Where the file system takes no locks, nothing can take it from us
    // either: the removal of an abandoned one takes the lock first.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !names_entry(parent.get(), name, st)) continue;
    return StagingDir(destination / name, std::move(parent), std::move(fd));
  }
}

StagingDir::~StagingDir() {
  if (!fd_.valid()) return;
  remove_held(parent_.get(), path_.filename().string(), fd_.get());
}

Status StagingDir::move_into(const fs::path& destination) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return into_io(destination, errno);
  Move move(path_, destination, st.st_dev);
  if (Status ok = move.plan(path_, ""); !ok) return ok;
  return move.run();
}

bool remove_abandoned_extraction(const fs::path& dir, std::string_view name) {
  const UniqueFd parent(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return parent.valid() && remove_abandoned_at(parent.get(), std::string(name));
}

void remove_abandoned_extractions(const fs::path& dir) {
  const UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return;
  for (const std::string& name : entry_names(parent.get())) remove_abandoned_at(parent.get(), name);
}

}  // namespace korvel
