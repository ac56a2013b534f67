// The room an extraction may take, counted before anything is written. Each
// member's stated length (a sparse member's holes included: whoever copies
// the file later writes them out) is added up per file system its output
// lands on, and a member that, with the members counted before it there,
// would not fit in the space left is refused. Both roads use it: the zip and
// tar extraction with the lengths the archive's headers state, the 7z road
// with the sizes 7-Zip lists.
//
// Error conventions: a member that would not fit is the Io Outcome (ENOSPC)
// "cannot extract member NAME into DIR: it holds N bytes, and only M bytes
// are free there" (with the members before it: "with the members before it,
// the archive holds N bytes, ..."); a file system that cannot be asked is the
// Io Outcome of its error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string_view>

#include "core/outcome.h"

namespace korvel {

class ExtractionRoom {
 public:
  // `destination`: the canonical directory every member lands under.
  explicit ExtractionRoom(std::filesystem::path destination) : destination_(std::move(destination)) {}

  // Counts `length` bytes of the member stored as `stored`, whose output is
  // `out` (a path under the destination, whose directories may not exist yet).
  Status claim(std::string_view stored, std::uint64_t length, const std::filesystem::path& out);

 private:
  struct Disk {
    std::uint64_t free = 0;     // the space left when first asked
    std::uint64_t claimed = 0;  // by the members counted so far
  };
  Result<Disk*> disk_of(const std::filesystem::path& dir);
  std::filesystem::path destination_;
  std::map<dev_t, Disk> disks_;
  std::map<std::filesystem::path, dev_t> dirs_;  // a member's directory, by the file system it lies on
};

}  // namespace korvel
