// The clean arm: removes leftovers of interrupted transfers from one directory:
// a part file ("{name}.krv.part") together with its resume state
// ("{name}.krv.json") when that state was written for it (it names the part
// file's device and inode), and a media worker's raw temporary (".krv_raw_"
// at the start); letter case significant. A name alone proves nothing: a part
// file without such a state (a file that merely has the name, another tool's
// ".part", ".aria2" or ".ytdl") is never touched. Only files are removed
// (unlink), so a directory with such a name stays. A part file that a running
// download holds locked is skipped with its state: the engine keeps an
// exclusive flock on it, and on this platform a file in use could otherwise be
// deleted under it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/command_arms.h"
#include "core/text.h"
#include "engine/request.h"
#include "engine/resume_check.h"
#include "engine/state.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

// The state file of a part file whose state was written for it; nothing for
// any other entry.
std::optional<fs::path> own_state_of(const fs::path& entry, std::string_view name) {
  if (!name.ends_with(kPartFileSuffix) || name.size() == kPartFileSuffix.size()) return std::nullopt;
  const fs::path dest = entry.parent_path() / std::string(name.substr(0, name.size() - kPartFileSuffix.size()));
  const fs::path state = resume_state_path(dest);
  auto saved = read_saved_state(state);
  if (!saved || !*saved || !written_for(**saved, identity_at(entry))) return std::nullopt;
  return state;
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
      const fs::path& entry = it->path();
      const std::string name = entry.filename().string();
      if (name.starts_with(kRawTempPrefix)) {
        if (remove_unless_locked(entry)) record.removed.push_back(utf8_lossy(name));
        continue;
      }
      const std::optional<fs::path> state = own_state_of(entry, name);
      if (!state || !remove_unless_locked(entry)) continue;
      record.removed.push_back(utf8_lossy(name));
      if (::unlink(state->c_str()) == 0) record.removed.push_back(utf8_lossy(state->filename().string()));
    }
  }
  emit_event(ctx.app, ctx.json, std::move(record));
  return 0;
}

}  // namespace korvel
