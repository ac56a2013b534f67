// The clean arm: removes korvel's own leftovers that can no longer resume from
// one directory, and names each: a part file ("{name}.krv.part") without a
// state korvel wrote for it ("{name}.krv.json" missing, empty, unreadable,
// unsealed or sealed for another length; an earlier version's state is one
// of these), together with that state; a state without its part file; and a
// media worker's raw temporary (".krv_raw_" at the start); letter case
// significant. A paused download (a part file with korvel's state for it,
// wherever it was copied or moved) is kept, and so is every pair while
// korvel's key cannot be used (no pair can then be judged). Other tools'
// ".part", ".aria2" and ".ytdl" files are never touched. Only files are
// removed (unlink): a directory, link or socket with a part file's name is no
// part file korvel wrote and stays. A part file that a
// running download holds locked is skipped with its state: the engine keeps
// an exclusive flock on it, and on this platform a file in use could
// otherwise be deleted under it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/command_arms.h"
#include "core/own_names.h"
#include "core/text.h"
#include "engine/request.h"
#include "engine/resume_check.h"
#include "engine/resume_seal.h"
#include "engine/state.h"
#include "postproc/staging_dir.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

// The destination a name of `suffix` form stands for; none for another name
// (or the suffix alone).
std::optional<fs::path> dest_of(const fs::path& entry, std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix) || name.size() == suffix.size()) return std::nullopt;
  return entry.parent_path() / std::string(name.substr(0, name.size() - suffix.size()));
}

bool nothing_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether the part file (`part` its lstat) can resume from the state at
// `state`: the state is one korvel wrote for a part file of its length. While the key
// cannot be used, any state there keeps the part file.
bool can_resume(const struct stat& part, const fs::path& state) {
  if (resume_key()->secret.empty()) return !nothing_at(state);
  auto saved = read_saved_state(state);
  return saved && *saved && !not_korvels_state(**saved, static_cast<std::uint64_t>(part.st_size));
}

// Unlinks the entry unless another process holds a lock on it. An entry that
// cannot be opened (a symbolic link, a file without read permission, a socket)
// is held by no live transfer and is unlinked; nothing a link points to is
// touched.
bool remove_unless_locked(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ::unlink(path.c_str()) == 0;
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

// Removes the entry when it is a leftover that cannot resume, naming what
// went in `removed`.
void clean_entry(const fs::path& entry, std::vector<std::string>& removed) {
  const std::string name = entry.filename().string();
  auto note = [&](const fs::path& gone) { removed.push_back(utf8_lossy(gone.filename().string())); };
  if (is_extraction_temp_name(name)) {  // a killed extraction's private directory, unless one runs in it
    if (remove_abandoned_extraction(entry.parent_path(), name)) note(entry);
    return;
  }
  if (name.starts_with(kRawTempPrefix)) {
    if (remove_unless_locked(entry)) note(entry);
    return;
  }
  if (auto dest = dest_of(entry, name, kPartFileSuffix)) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // no part file korvel wrote
    const fs::path state = resume_state_path(*dest);
    if (can_resume(st, state) || !remove_unless_locked(entry)) return;
    note(entry);
    if (::unlink(state.c_str()) == 0) note(state);
    return;
  }
  if (auto dest = dest_of(entry, name, kResumeStateSuffix)) {
    // Its part file, if any, decides for both when its own entry comes.
    if (nothing_at(part_file_path(*dest)) && ::unlink(entry.c_str()) == 0) note(entry);
  }
}

}  // namespace

int run_clean_arm(const CommandContext& ctx, const AppCommand::Clean& cmd) {
  const std::string dir = cmd.directory.value_or(".");
  CleanRecord record{.directory = dir};
  if (!ctx.app.offline) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) clean_entry(it->path(), record.removed);
  }
  emit_event(ctx.app, ctx.json, std::move(record));
  return 0;
}

}  // namespace korvel
