// The database and its side files (-wal, -shm, -journal) are the store's own: a
// regular file with one name that belongs to the running user, never a link.
// SQLite opens its side files by name, so a second name planted at one (a hard
// link to a user's file, a copy made with `cp -al`) would be written through.
//
// Two checks keep that from happening. check_db_files looks at the names before
// anything opens them and gives the refusal naming the file. And every file
// SQLite opens goes through guard_sqlite_file_opens' open: it is opened without
// following a link and without waiting on a FIFO, and the file the descriptor
// names is judged before SQLite gets it; one refused is closed at once and SQLite
// sees the open fail (SQLITE_CANTOPEN). take_guard_refusal then gives the
// refusal on the thread that asked. A second name the store itself keeps across
// an open ("{db}.keep-{pid}-{n}-wal", set_aside.h) does not count.
//
// What is left: a name added to a file while SQLite has it open is not seen
// (the file system offers no way to forbid it), and closing a refused descriptor
// drops the process's record locks on that file, which matters only when a
// connection of this process has the same file open under its other name.
//
// Refusals are Failure Outcomes naming the file: "{path} is a symbolic link",
// "{path} is not a regular file", "{path} is a directory, not a database file",
// "{path} has more than one name", "{path} belongs to another user".
#pragma once

#include <filesystem>
#include <optional>

#include "core/outcome.h"

namespace korvel {

// Checks the database and each side file present at its name now.
Status check_db_files(const std::filesystem::path& db_path);

// Puts the guard in front of every file open of SQLite's unix file layer. Runs
// once per process; later calls do nothing.
void guard_sqlite_file_opens();

// The last refusal the guard made on this thread, taken; none when it refused
// nothing since the last call.
std::optional<Outcome> take_guard_refusal();

}  // namespace korvel
