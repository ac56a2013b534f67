// Small portable file layer: whole-file reads, byte copies, fsync and the
// write-to-temp-then-rename pattern used for every state file we replace.
//
// Error conventions: every function returns a Result/Status; operating-system
// failures come back as Outcome::io carrying the error code, whose own
// description is the message (as every I/O error of the program). Nothing
// here throws.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/outcome.h"

namespace korvel {

// Reads the whole file as bytes.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Reads a small file the program keeps its own state in. Anything but a
// regular file (a FIFO, a device, a directory) is refused without waiting on
// it: Io "{path} is not a regular file"; so is a file longer than `max_bytes`:
// Io "{path} is larger than {max_bytes} bytes".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);
// Whether a failure of read_regular_file is one of its two refusals rather
// than an error of the system (no such file, no permission).
bool is_refused_file(const Outcome& error);

// Flushes a file's (or directory's) contents to stable storage.
Status fsync_path(const std::filesystem::path& path);

// Copies the bytes of `from` into `to`, replacing `to` if it exists.
Status copy_file_bytes(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether a replaced file must reach stable storage before the call returns.
enum class Durability { Flushed, Unflushed };

// Replaces `target` with `bytes`: creates `temp_path` (which must be in the
// same directory as target), writes it, renames it over target. Flushed (the
// default) also fsyncs the file before the rename and the directory after it;
// Unflushed leaves both to the kernel, for contents whose loss in a crash
// costs nothing. The temporary file is removed on any failure after it was
// created; on failure the old target is left as it was.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const std::filesystem::path& temp_path,
                             Durability durability = Durability::Flushed);

}  // namespace korvel
