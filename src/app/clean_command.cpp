// The clean arm: removes leftovers of interrupted transfers from one directory,
// recognised by the names korvel gives them: a part file ("{name}.krv.part")
// whose resume state ("{name}.krv.json") is gone, and a media worker's raw
// temporary (".krv_raw_" at the start); letter case significant. A part file
// with its state beside it is a paused download and stays; a name korvel does
// not make (another tool's ".part", ".aria2" or ".ytdl") is never touched.
// Only files are removed (unlink), so a directory with such a name stays. A
// part file that a running download holds locked is skipped: the engine keeps
// an exclusive flock on it, and on this platform a file in use could otherwise
// be deleted under it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "app/command_arms.h"
#include "core/text.h"
#include "engine/request.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRawPrefix = ".krv_raw_";

bool exists_now(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether the entry is a leftover korvel made: a raw temporary, or a part file
// without its resume state (anything at the state's name keeps the part file).
bool is_leftover(const fs::path& entry) {
  const std::string name = entry.filename().string();
  if (name.starts_with(kRawPrefix)) return true;
  if (!name.ends_with(kPartFileSuffix) || name.size() == kPartFileSuffix.size()) return false;
  const fs::path dest = entry.parent_path() / name.substr(0, name.size() - kPartFileSuffix.size());
  return !exists_now(resume_state_path(dest));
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
      if (is_leftover(it->path()) && remove_unless_locked(it->path())) {
        record.removed.push_back(utf8_lossy(it->path().filename().string()));
      }
    }
  }
  emit_event(ctx.app, ctx.json, std::move(record));
  return 0;
}

}  // namespace korvel
