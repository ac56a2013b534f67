#include "store/set_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_ops.h"
#include "store/store_lock.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

// Far more set-aside copies than anyone keeps; past it the set-aside fails.
constexpr unsigned kMaxSetAsideCopies = 10000;

bool exists_now(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Renames `from` to `to` unless something (a link included) is there already.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without the flag: a second name, which never replaces one, then
  // the first name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  if (::unlink(from.c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(to.c_str());
    return ec;
  }
  return {};
}

// Moves `from` to the free name `to` when `from` is there.
Status move_if_present(const fs::path& from, const fs::path& to) {
  if (!exists_now(from)) return {};
  if (auto ec = rename_no_replace(from, to)) return Outcome::io(ec);
  return {};
}

bool set_aside_name_taken(const fs::path& bad) {
  if (exists_now(bad)) return true;
  for (std::string_view suffix : kSideSuffixes) {
    if (exists_now(with_suffix(bad, suffix))) return true;
  }
  return false;
}

std::string keep_prefix(const fs::path& db_path) {
  return db_path.filename().string() + ".keep-";
}

}  // namespace

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

fs::path set_aside_name(const fs::path& db_path, unsigned n) {
  return with_suffix(db_path, n <= 1 ? std::string(".bad") : fmt::format(".bad.{}", n));
}

Result<std::optional<fs::path>> set_aside_damaged_db(const fs::path& db_path,
                                                     const std::optional<FileId>& judged) {
  if (judged && file_id(db_path) != judged) return std::optional<fs::path>();
  for (unsigned n = 1; n <= kMaxSetAsideCopies; ++n) {
    const fs::path bad = set_aside_name(db_path, n);
    if (set_aside_name_taken(bad)) continue;
    // The side files go first: committed transactions may still sit in the WAL, and
    // a WAL left at its name after the database had gone (a run killed in between)
    // would be read into the fresh database that takes its place.
    for (std::string_view suffix : kSideSuffixes) {
      if (auto st = move_if_present(with_suffix(db_path, suffix), with_suffix(bad, suffix)); !st) {
        return std::move(st).error();
      }
    }
    if (auto st = move_if_present(db_path, bad); !st) return std::move(st).error();
    return std::optional<fs::path>(bad);
  }
  return Outcome::io(std::make_error_code(std::errc::file_exists));
}

Result<fs::path> set_aside_file(const fs::path& path) {
  for (unsigned n = 1; n <= kMaxSetAsideCopies; ++n) {
    const fs::path bad = set_aside_name(path, n);
    if (exists_now(bad)) continue;
    const std::error_code ec = rename_no_replace(path, bad);
    if (!ec) return bad;
    if (ec != std::errc::file_exists) return Outcome::io(ec);
  }
  return Outcome::io(std::make_error_code(std::errc::file_exists));
}

KeptSideFiles::KeptSideFiles(const fs::path& db_path) {
  static std::atomic<std::uint64_t> serial{0};
  const std::string tag = fmt::format(".keep-{}-{}", ::getpid(), serial++);
  const NamesLock adding = NamesLock::hold(db_path, LockMode::Exclusive);
  for (std::size_t i = 0; i < kSideSuffixes.size(); ++i) {
    fs::path link = with_suffix(db_path, tag + std::string(kSideSuffixes[i]));
    if (::link(with_suffix(db_path, kSideSuffixes[i]).c_str(), link.c_str()) == 0) {
      links_[i] = std::move(link);
    }
  }
}

KeptSideFiles::~KeptSideFiles() {
  for (const fs::path& link : links_)
    if (!link.empty()) ::unlink(link.c_str());
}

Status KeptSideFiles::restore_to(const fs::path& bad) {
  for (std::size_t i = 0; i < kSideSuffixes.size(); ++i) {
    const fs::path to = with_suffix(bad, kSideSuffixes[i]);
    if (links_[i].empty() || exists_now(to)) continue;
    if (auto st = move_if_present(links_[i], to); !st) return st;
    links_[i].clear();
  }
  return {};
}

bool is_kept_name_of(std::string_view side, std::string_view entry) {
  for (std::string_view suffix : kSideSuffixes) {
    if (!side.ends_with(suffix)) continue;
    const std::string prefix = keep_prefix(fs::path(side.substr(0, side.size() - suffix.size())));
    return entry.size() > prefix.size() + suffix.size() && entry.starts_with(prefix) &&
           entry.ends_with(suffix);
  }
  return false;
}

void remove_leftover_kept_files(const fs::path& db_path) {
  remove_leftovers_of_gone_processes(db_path.parent_path(), keep_prefix(db_path), '-');
}

}  // namespace korvel
