// Small portable file layer: whole-file reads, byte copies, fsync and the
// write-to-temp-then-rename pattern used for every state file we replace.
// The files the program keeps by name beside a download or in its home (part
// files, resume-state files, their temporaries, configuration copies) are
// opened and moved here only, never through a symbolic link.
//
// Error conventions: every function returns a Result/Status; operating-system
// failures come back as Outcome::io carrying the error code, whose own
// description is the message (as every I/O error of the program). A file
// refused for what it is comes back as Io naming it: "{path} is a symbolic
// link", "{path} is not a regular file", "{path} is larger than {n} bytes",
// "{path} has more than one name", "{path} belongs to another user", "{path}
// is no longer the file written" (is_refused_file tells these from errors of
// the system). Nothing here throws.
//
// Every file created here is new (O_CREAT|O_EXCL, or O_TMPFILE): temporaries
// get no name at all until they are linked into place, or where the system
// cannot make such a file, names nobody can predict; a file written into again
// must be the program's own. The last act on a kept file, its move into place,
// goes through its open descriptor, so that exactly the file written lands at
// the new name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"

namespace korvel {

// Owns a POSIX file descriptor; closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller.
  int release();
  // Closes now; close(2)'s result.
  int close();

 private:
  int fd_ = -1;
};

// Reads the whole file as bytes.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Hands the file's bytes, from its start, to `take` in pieces of at most 64
// KiB, without holding more than one piece: the file may be a pipe or a
// device that never ends. Reading stops at the end, at a read error, or at
// the first error `take` returns, which is returned.
Status read_in_pieces(const std::filesystem::path& path,
                      const std::function<Status(std::string_view piece)>& take);

// Whether a symbolic link at a name the program keeps a file under is taken
// to its target (a user's own configuration may be a link) or refused.
enum class Links { Follow, Refuse };

// Reads a small file the program keeps its own state in. Anything but a
// regular file (a FIFO, a device, a directory) is refused without waiting on
// it, and a file longer than `max_bytes` is refused too.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      Links links = Links::Follow);
// Whether a failure is one of the refusals above rather than an error of the
// system (no such file, no permission).
bool is_refused_file(const Outcome& error);

// Reads the open file `fd` from where it stands to its end; more than
// `max_bytes` is refused as read_regular_file refuses it, naming `path`.
Result<std::string> read_to_end(int fd, const std::filesystem::path& path, std::size_t max_bytes);

// The operating-system error `err` of one step on a file, as an Io Outcome
// whose description names the step and the file: "{what} {path}: {reason}".
Outcome file_step_error(int err, std::string_view what, const std::filesystem::path& path);

// Opens by name a file the program keeps (open(2)'s `flags` and `mode`) with
// O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added: a link at the name is refused,
// and a FIFO never makes the open wait. Anything but a regular file is refused
// before a byte is read or written; the descriptor comes back blocking.
Result<UniqueFd> open_own_file(const std::filesystem::path& path, int flags, mode_t mode = 0644);

// The file a program writes into again, or creates: open for reading and
// writing, and whether this open created it.
struct OwnFile {
  UniqueFd fd;
  bool created = false;
};

// Whether open_own_writable may create the file when nothing is at the name.
enum class Creation { NewOrExisting, ExistingOnly, NewOnly };

// Opens for reading and writing a file the program writes into again. With
// NewOrExisting a missing file is created new (O_EXCL, `mode`); a file already
// at the name is taken only when open_own_file takes it and it has one name
// (st_nlink 1) and belongs to the running user. Anything else is refused,
// naming it, and left as it is. ExistingOnly gives ENOENT when nothing is there;
// NewOnly only creates, and gives EEXIST when anything (a link too) is there.
Result<OwnFile> open_own_writable(const std::filesystem::path& path, Creation creation,
                                  mode_t mode = 0644);

// A new temporary file and its name.
struct TempFile {
  UniqueFd fd;
  std::filesystem::path path;
};

// How a temporary is named: `prefix` (a path: directory and the start of the
// name), then 12 random letters and digits, then `suffix`.
struct TempName {
  std::filesystem::path prefix;
  std::string suffix;
};

// Creates a new temporary (O_CREAT|O_EXCL, never through a link) for writing.
Result<TempFile> create_temp_file(const TempName& name, mode_t mode = 0600);

// Removes the files in `dir` named `prefix`, a process id, `separator`, ...
// whose process is gone: temporaries a killed run left behind. Best effort.
void remove_leftovers_of_gone_processes(const std::filesystem::path& dir, std::string_view prefix,
                                        char separator);

// Whether placing a file may replace what is at the new name.
enum class Placing { Replace, KeepExisting };

// Moves the file open at `fd`, named `from`, to `to`: exactly that file lands
// there (the descriptor is linked to the new name through /proc/self/fd, by
// way of a fresh name carrying its inode (unplaced_suffix) when a file there
// is replaced), then the name `from` is removed while it still names it. When `from` no longer names
// the file written (replaced or removed meanwhile) nothing moves and the error, naming
// `from`, is "{from} is no longer the file written". With KeepExisting an
// existing `to` is never replaced: the error is EEXIST. Where the file system
// cannot link, the file is renamed and the names are checked before and after.
Status move_open_file(int fd, const std::filesystem::path& from, const std::filesystem::path& to,
                      Placing placing);

// Refuses what open_own_file would refuse at the name without opening it;
// nothing there is no refusal.
Status check_own_file(const std::filesystem::path& path);

// Flushes a file's (or directory's) contents to stable storage.
Status fsync_path(const std::filesystem::path& path);

// Copies the bytes of `from` (a regular file, read without waiting on anything
// else) to `to` through a new temporary beside it (temp_beside), as
// write_file_atomically does: nothing is written into a file that was at
// `to`. A link or anything but a regular file at `to` is refused as
// check_own_file refuses it; one put there later is replaced, never followed.
// Leftover temporaries of gone processes beside `to` are removed first.
Status copy_file_bytes(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether a replaced file must reach stable storage before the call returns.
enum class Durability {
  Flushed,    // the file before its move, the directory after it
  Unflushed,  // both left to the kernel, for contents whose loss in a crash costs nothing
  // Unflushed when nothing was at the name; Flushed when the write replaces what was
  // there (whose loss in a crash would cost what it held).
  FlushedWhenReplacing,
};

// Replaces `target` with `bytes`: writes a new temporary in the directory of
// `temp` (which must be target's) and moves it over target through its
// descriptor. The temporary is made without a name (O_TMPFILE) and linked at
// target, or where something is there, under a fresh name carrying its inode
// beside it renamed over target; where the system cannot make or link such a file, it
// is named by `temp` and moved by move_open_file. `durability` says which
// syncs come before the call returns. `mode`, when given, is set through the
// descriptor whatever the umask (a program placed in the tool directory);
// otherwise the file is made 0644 under the umask. A named temporary is removed
// on any failure after it was created; on failure the old target is left as it
// was.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const TempName& temp, Durability durability = Durability::Flushed,
                             std::optional<mode_t> mode = std::nullopt);
// The same with the temporary beside target (temp_beside, only named where it must be).
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             Durability durability = Durability::Flushed,
                             std::optional<mode_t> mode = std::nullopt);

// The temporary beside `target`: "{target}.tmp-{pid}-{random}".
TempName temp_beside(const std::filesystem::path& target);
// Removes the temporaries beside `target` whose process is gone, reading its
// directory once per run (platform/leftover_temps.h).
void remove_leftover_temps(const std::filesystem::path& target);
// Removes the new files a run killed in the middle of replacing `target` left
// linked beside it (unplaced replacements, platform/leftover_temps.h), those
// whose content `own` recognises only. The caller holds what every writer of
// `target` holds, so that no live replacement is between its link and its rename.
void remove_unplaced_replacements(const std::filesystem::path& target,
                                  const std::function<bool(std::string_view content)>& own);

}  // namespace korvel
