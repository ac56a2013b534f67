// The part file of a running transfer: opened for reading and writing (created
// new when missing, never truncated on open; one that is there is written into
// again only when it has one name and belongs to the running user) and held,
// by this descriptor, to the final move, under an exclusive advisory
// lock (flock) for the life of the transfer, so that a second transfer into
// the same destination, and the clean command, can tell a live part file from
// a leftover one. Workers write body bytes straight into it at their offsets
// (pwrite, through PartWrites so that tests can make a write fail, for
// example on a disk that fills up); checkpoints flush it through a duplicate
// of its descriptor.
//
// Error conventions: Io Outcomes naming the file, "{what} {path}: {message} (os
// error N)" with what "cannot open", "cannot write", "cannot resize", "cannot
// sync" or "cannot read the size of" (a full disk, a read-only file system and
// a refused permission all show which file); a part file locked by another process is a
// Failure "part file {path} is in use by another transfer". A symbolic link
// or anything but a regular file at the part file's name, and a file with
// another name or owner, is refused with the file layer's Io naming it, and
// nothing is created or written there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/outcome.h"
#include "engine/finalize.h"
#include "platform/file_ops.h"

namespace korvel {

// The positional write under PartFile::write_at.
class PartWrites {
 public:
  virtual ~PartWrites() = default;
  // Writes all n bytes at `offset` through `fd`, or returns the error.
  virtual Status write_at(int fd, const char* data, std::size_t n, std::uint64_t offset) = 0;
};

// pwrite(2), retrying short writes; never moves a file position, so writers
// at different offsets never interfere.
PartWrites& system_part_writes();

class PartFile {
 public:
  PartFile() = default;
  ~PartFile();
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Opens (creating when missing, unless ExistingOnly; never through a link)
  // and takes the exclusive lock without waiting. `writes` must outlive the file.
  static Result<PartFile> open_locked(const std::filesystem::path& path,
                                      Creation creation = Creation::NewOrExisting,
                                      PartWrites& writes = system_part_writes());

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Whether the open made the file.
  bool created() const { return created_; }

  Result<std::uint64_t> length() const;
  Status set_length(std::uint64_t length);
  // Writes all n bytes at `offset` through the file's PartWrites.
  Status write_at(const char* data, std::size_t n, std::uint64_t offset) const;
  Status sync() const;
  // A second descriptor of the same open file (sharing its lock), closed when
  // the returned object goes.
  Result<std::unique_ptr<SyncableFile>> duplicate() const;

 private:
  Outcome named(const Outcome& error, std::string_view what) const;

  int fd_ = -1;
  std::filesystem::path path_;
  PartWrites* writes_ = &system_part_writes();
  bool created_ = false;
};

// "{message} (os error {n})" for an errno value.
Outcome os_error(int err);

}  // namespace korvel
