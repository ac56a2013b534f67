// The clean arm: removes from one directory korvel's own leftovers that
// nothing can resume, and names each (letter case significant):
//   - a part file ("{name}.krv.part") with no state beside it, or beside a
//     state file that holds none (empty, or no state by its grammar), which
//     goes with it;
//   - a state ("{name}.krv.json") without its part file;
//   - a new state a killed state write left linked beside its state
//     ("{name}.krv.json.krv-{hex}-{6}"), when it is the running user's and
//     holds a state;
//   - a media worker's raw temporary (".krv_raw_" at the start).
// A pair whose state is well formed is kept whoever sealed it: one sealed in
// another home (KORVEL_HOME, sudo, cron, another user), under a key since
// removed, or written by an earlier version resumes where it was written, so
// clean judges no seal and never reads or makes korvel's key. A state it
// cannot read (another user's) keeps its pair too. Only regular files are
// removed, each opened without following a link and unlinked while its name
// still holds that file: a directory, link, FIFO or socket at such a name
// stays, and so does a part file beside one at its state's name. A part file
// a running download holds (the engine keeps an exclusive flock on it) is
// kept with its state and the leftovers beside it; so is one another user
// owns that the running user cannot open. Other tools' ".part", ".aria2" and
// ".ytdl" files are never touched.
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
#include "engine/state.h"
#include "platform/file_ops.h"
#include "platform/leftover_temps.h"
#include "platform/name_removal.h"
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

// A regular file no running transfer holds, kept so while this lives: open
// and locked, or, for one of the running user's own that it may not read
// (which no transfer of its holds), known by its identity alone.
struct Claim {
  fs::path path;
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;

  // Removes the name while it still holds the file claimed.
  bool remove() const { return remove_name_of_file(path, device, inode); }
};

std::optional<Claim> claim(const fs::path& path) {
  struct stat st {};
  auto fd = open_own_file(path, O_RDONLY | O_NOCTTY);
  if (fd) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd->get(), &st) != 0) return std::nullopt;
    return Claim{path, std::move(*fd), st.st_dev, st.st_ino};
  }
  if (fd.error().kind() != OutcomeKind::Io || fd.error().io_error() != std::errc::permission_denied ||
      ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return Claim{path, UniqueFd(), st.st_dev, st.st_ino};
}

// What stands at a part file's state name. Anything but nothing there or a
// regular file without a state in it keeps the pair: a state (whoever sealed
// it), a file that cannot be read, something that is no regular file.
struct StateBeside {
  enum Kind { Nothing, NoState, Keeps } kind = Keeps;
  UniqueFd fd;  // NoState: the file read
};

StateBeside state_beside(const fs::path& state) {
  auto fd = open_own_file(state, O_RDONLY | O_NOCTTY);
  if (!fd) {
    const bool gone = fd.error().kind() == OutcomeKind::Io &&
                      fd.error().io_error() == std::errc::no_such_file_or_directory;
    return {gone ? StateBeside::Nothing : StateBeside::Keeps, {}};
  }
  auto text = read_to_end(fd->get(), state, kMaxStateFileBytes);
  if (!text || is_well_formed_state(*text)) return {};
  return {StateBeside::NoState, std::move(*fd)};
}

using Removed = std::vector<std::string>;

void note(Removed& removed, const fs::path& gone) { removed.push_back(utf8_lossy(gone.filename().string())); }

void clean_part(const fs::path& part, const fs::path& dest, Removed& removed) {
  const std::optional<Claim> held = claim(part);
  if (!held) return;
  const fs::path state = resume_state_path(dest);
  StateBeside beside = state_beside(state);
  if (beside.kind == StateBeside::Keeps || !held->remove()) return;
  note(removed, part);
  if (beside.kind == StateBeside::NoState && remove_name_of_open_file(state, beside.fd.get())) note(removed, state);
}

void clean_state(const fs::path& state, const fs::path& dest, Removed& removed) {
  // Its part file, if any, decides for both when its own entry comes.
  if (!nothing_at(part_file_path(dest))) return;
  const std::optional<Claim> held = claim(state);
  if (held && held->remove()) note(removed, state);
}

// A new state a killed write left beside the state of `dest`: none writes it
// while the part file is claimed here, or while there is none.
void clean_unplaced_state(const fs::path& entry, const fs::path& dest, Removed& removed) {
  const fs::path part = part_file_path(dest);
  std::optional<Claim> held;
  if (!nothing_at(part) && !(held = claim(part))) return;
  if (remove_unplaced_replacement(entry, is_well_formed_state)) note(removed, entry);
}

// The destination whose state a killed write left `name` beside, or none.
std::optional<fs::path> unplaced_state_dest(const fs::path& entry, std::string_view name) {
  const std::size_t mark = name.rfind(kUnplacedMark);
  if (mark == std::string_view::npos || !unplaced_inode(name.substr(mark))) return std::nullopt;
  return dest_of(entry, name.substr(0, mark), kResumeStateSuffix);
}

// Removes the entry when it is a leftover nothing can resume, naming what
// went in `removed`.
void clean_entry(const fs::path& entry, Removed& removed) {
  const std::string name = entry.filename().string();
  if (is_extraction_temp_name(name)) {  // a killed extraction's private directory, unless one runs in it
    if (remove_abandoned_extraction(entry.parent_path(), name)) note(removed, entry);
  } else if (name.starts_with(kRawTempPrefix)) {
    if (const auto held = claim(entry); held && held->remove()) note(removed, entry);
  } else if (auto dest = dest_of(entry, name, kPartFileSuffix)) {
    clean_part(entry, *dest, removed);
  } else if (auto dest = dest_of(entry, name, kResumeStateSuffix)) {
    clean_state(entry, *dest, removed);
  } else if (auto dest = unplaced_state_dest(entry, name)) {
    clean_unplaced_state(entry, *dest, removed);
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
