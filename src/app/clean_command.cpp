// The clean arm: removes leftovers of interrupted transfers from one directory,
// recognised by name alone (".aria2", ".part", ".ytdl" at the end, ".krv_raw_"
// at the start, letter case significant). Only files are removed (unlink), so
// a directory with such a name stays. A part file that a running download
// holds locked is skipped: the engine keeps an exclusive flock on it, and on
// this platform a file in use could otherwise be deleted under it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "app/command_arms.h"
#include "core/text.h"

namespace korvel {

namespace {

constexpr std::array<std::string_view, 3> kLeftoverSuffixes = {".aria2", ".part", ".ytdl"};
constexpr std::string_view kRawPrefix = ".krv_raw_";

bool is_leftover_name(std::string_view name) {
  for (std::string_view suffix : kLeftoverSuffixes)
    if (name.ends_with(suffix)) return true;
  return name.starts_with(kRawPrefix);
}

// Unlinks the entry unless another process holds a lock on it. An entry that
// cannot be opened (a symbolic link, a file without read permission, a socket)
// is held by no live transfer and is unlinked; nothing a link points to is
// touched.
bool remove_unless_locked(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ::unlink(path.c_str()) == 0;
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

}  // namespace

int run_clean_arm(const CommandContext& ctx, const AppCommand::Clean& cmd) {
  const std::string dir = cmd.directory.value_or(".");
  CleanRecord record{.directory = dir};
  if (!ctx.app.offline) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = utf8_lossy(it->path().filename().string());
      if (is_leftover_name(name) && remove_unless_locked(it->path())) record.removed.push_back(name);
    }
  }
  emit_event(ctx.app, ctx.json, std::move(record));
  return 0;
}

}  // namespace korvel
