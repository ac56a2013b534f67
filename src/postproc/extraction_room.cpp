/*
 * Keeps a total of claimed bytes for each file system and refuses the member that would take it
 * past the free space. claim asks disk_of for the file system under the output directory, then
 * checks and books the length. Free space is read once per file system, so bytes written between
 * claims are not subtracted twice.
 */
#include "postproc/extraction_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

Outcome no_room(std::string_view stored, const fs::path& dest, std::uint64_t length, std::uint64_t earlier,
                std::uint64_t free) {
  const std::string holds = earlier == 0 ? fmt::format("it holds {} bytes", length)
                                         : fmt::format("with the members before it, the archive holds {} bytes",
                                                       earlier + length);
  return Outcome::io(std::make_error_code(std::errc::no_space_on_device),
                     fmt::format("cannot extract member {} into {}: {}, and only {} bytes are free there",
                                 utf8_bytes_shown(stored), dest.string(), holds, free));
}

}  // namespace

// The file system of the nearest directory of `dir` that exists: the member's
// own directory, or the one it will be made in.
Result<ExtractionRoom::Disk*> ExtractionRoom::disk_of(const fs::path& dir) {
  if (auto known = dirs_.find(dir); known != dirs_.end()) return &disks_[known->second];
  fs::path existing = dir;
  struct stat st{};
  while (::stat(existing.c_str(), &st) != 0) {
    const int err = errno;
    // Climbs only while the path is missing, and stops at the destination or at a bare root, whose
    // parent is itself and would keep the loop going for ever.
    if ((err != ENOENT && err != ENOTDIR) || existing == destination_ || !existing.has_relative_path()) {
      return Outcome::io(std::error_code(err, std::system_category()));
    }
    existing = existing.parent_path();
  }
  auto [disk, fresh] = disks_.try_emplace(st.st_dev);
  if (fresh) {
    struct statvfs room{};
    if (::statvfs(existing.c_str(), &room) != 0) {
      const int err = errno;
      // A later call would otherwise take the entry for known and work with 0 free bytes.
      disks_.erase(disk);
      return Outcome::io(std::error_code(err, std::system_category()));
    }
    disk->second.free = std::uint64_t{room.f_bavail} * room.f_frsize;
  }
  dirs_.emplace(dir, st.st_dev);
  return &disk->second;
}

Status ExtractionRoom::claim(std::string_view stored, std::uint64_t length, const fs::path& out) {
  auto disk = disk_of(out.parent_path());
  if (!disk) return std::move(disk).error();
  Disk& d = **disk;
  if (length > d.free) return no_room(stored, destination_, length, 0, d.free);
  // The test above keeps free - length from wrapping, while claimed + length could overflow. With
  // 100 free and 70 claimed, a length of 40 gives 70 > 60 and is refused.
  if (d.claimed > d.free - length) return no_room(stored, destination_, length, d.claimed, d.free);
  d.claimed += length;
  return {};
}

}  // namespace korvel
