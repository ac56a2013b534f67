// Leftover temporaries: the files named "{prefix}{pid}{separator}..." that a
// process made beside a file it replaces and left behind when it was killed.
// Those of a process that is gone are removed; those of a live one stay.
//
// LeftoverTemps finds the temporaries beside replaced files
// ("{target}.tmp-{pid}-...", see temp_beside) reading each directory once per
// run, not once per file: many targets in a directory of many entries cost
// one read of it. Only a directory of korvel's own files is given to it (the
// home's); a download directory holds names from outside, and a file there
// named like a temporary is not known to be one. The first question about a directory reads it
// and keeps the names of that form, grouped by the file they are beside; a
// later question about a file there looks only at those. A directory is
// known by its device and inode, whatever path names it. A leftover that
// appears after the read is left for the next run.
//
// Error conventions: removal is best effort and nothing here fails; a
// directory that cannot be read holds no leftovers. unlink(2) removes a link
// itself, never what it points to.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel {

// What temp_beside puts between a target's name and its process id.
inline constexpr std::string_view kTempBesideMark = ".tmp-";

// Whether `name` is "{prefix}{pid}{separator}..." and process `pid` is gone.
bool left_by_gone_process(std::string_view name, std::string_view prefix, char separator);

// The reading of a directory's entry names, the one way in here.
class DirectoryNames {
 public:
  virtual ~DirectoryNames() = default;
  // Calls `each` with the name of every entry of `dir` but "." and "..".
  virtual void read(const std::filesystem::path& dir,
                    const std::function<void(std::string_view name)>& each) = 0;
};

// Reads the file system's directories.
DirectoryNames& system_directory_names();

class LeftoverTemps {
 public:
  explicit LeftoverTemps(DirectoryNames& names) : names_(names) {}

  // Removes the temporaries beside `target` whose process is gone. Safe to
  // call from several threads.
  void remove_beside(const std::filesystem::path& target);

 private:
  // Per target name, the names of its temporaries.
  using Found = std::unordered_map<std::string, std::vector<std::string>>;
  // The directory read once; nullptr when it cannot be found.
  Found* found_in(const std::filesystem::path& dir);

  DirectoryNames& names_;
  std::mutex mutex_;
  using DirectoryId = std::pair<dev_t, ino_t>;
  std::map<DirectoryId, Found> dirs_;
};

// The process's own, over the file system.
LeftoverTemps& run_leftover_temps();

}  // namespace korvel
