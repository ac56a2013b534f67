// StoreLock: the lock between processes that orders the uses of history.db
// against setting a damaged one aside.
//
// It is flock(2) on a file of its own beside the database ("{db}.lock", created
// on first use and never removed), never on the database or its side files:
// SQLite's record locks belong to the process, and closing any descriptor of
// those files would drop them. Opening the database and every store operation
// hold the lock shared; judging a database damaged and setting it aside hold it
// exclusively, so no file is moved while another process opens it or writes to
// it. The kernel drops the lock of a process that dies. On a file system
// mounted read-only the lock file is opened for reading, and where it is
// missing there nothing is locked (held() is false): nothing can change there.
//
// Errors are Io Outcomes naming the lock file: "{path} is a symbolic link" or
// "{path} is not a regular file" for what must not stand there (as for every
// file korvel keeps by name), "{path}: {reason}" otherwise.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/outcome.h"
#include "platform/file_ops.h"

namespace korvel {

enum class LockMode { Shared, Exclusive };

class StoreLock {
 public:
  // Waits until the lock of the database at `db_path` is held in `mode`.
  static Result<StoreLock> acquire(const std::filesystem::path& db_path, LockMode mode);

  StoreLock() = default;
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  ~StoreLock() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  friend class KeptLockFile;
  // `owned`: the descriptor is closed on release; else (a KeptLockFile's) unlocked.
  StoreLock(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_ = -1;
  bool owned_ = true;
};

// The lock file of one connection, kept open between its operations: taking
// the lock shared is a flock and a look that the name still holds that file,
// not an open, its checks and a close. A lock file removed or replaced
// meanwhile is opened again by name, so the lock taken is always the one of
// the file the name holds, as with StoreLock::acquire. Not thread-safe, and a
// lock it gave must be released before it is asked again: flock belongs to the
// open file, which the connection's mutex gives one operation at a time.
class KeptLockFile {
 public:
  Result<StoreLock> acquire_shared(const std::filesystem::path& db_path);

 private:
  UniqueFd fd_;
  std::filesystem::path path_;  // of the lock file, made once
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The brief lock that orders giving the side files second names (KeptSideFiles)
// against the file guard counting those names: a record lock on the lock file's
// first byte (fcntl's open-file-description locks, apart from the flock above).
// Adding names holds it exclusively, counting holds it shared; neither waits
// for anything else while it holds it. Where the lock file cannot be opened the
// lock is simply not held.
class NamesLock {
 public:
  static NamesLock hold(const std::filesystem::path& db_path, LockMode mode);

  NamesLock(NamesLock&& other) noexcept;
  NamesLock& operator=(NamesLock&&) = delete;
  ~NamesLock();

 private:
  explicit NamesLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock file of the database at `db_path`.
std::filesystem::path store_lock_path(const std::filesystem::path& db_path);

}  // namespace korvel
