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
// link", "{path} is not a regular file", "{path} is larger than {n} bytes"
// (is_refused_file tells these from errors of the system). Nothing here throws.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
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

// Opens by name a file the program keeps (open(2)'s `flags` and `mode`) with
// O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added: a link at the name is refused,
// and a FIFO never makes the open wait. Anything but a regular file is refused
// before a byte is read or written; the descriptor comes back blocking.
Result<UniqueFd> open_own_file(const std::filesystem::path& path, int flags, mode_t mode = 0644);

// Refuses what open_own_file would refuse at the name without opening it;
// nothing there is no refusal.
Status check_own_file(const std::filesystem::path& path);

// Moves the regular file `from` over `to` by rename(2): whatever is at `to`,
// a link included, is replaced, and nothing a link points to is touched. A
// link or anything else but a regular file at `from` is refused and nothing
// moves; a link that takes its place before the rename is removed from `to`
// and refused, so the move never leaves a link at `to`.
Status rename_own_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file's (or directory's) contents to stable storage.
Status fsync_path(const std::filesystem::path& path);

// Copies the bytes of `from` into `to`, replacing a regular file `to`; a link
// or other file at `to` is refused as open_own_file refuses it.
Status copy_file_bytes(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether a replaced file must reach stable storage before the call returns.
enum class Durability { Flushed, Unflushed };

// Replaces `target` with `bytes`: creates `temp_path` (which must be in the
// same directory as target), writes it, renames it over target. Flushed (the
// default) also fsyncs the file before the rename and the directory after it;
// Unflushed leaves both to the kernel, for contents whose loss in a crash
// costs nothing. The temporary is opened and moved as open_own_file and
// rename_own_file do. The temporary file is removed on any failure after it
// was created; on failure the old target is left as it was.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const std::filesystem::path& temp_path,
                             Durability durability = Durability::Flushed);

}  // namespace korvel
