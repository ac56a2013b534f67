// Leftover temporaries: the files named "{prefix}{pid}{separator}..." that a
// process made beside a file it replaces and left behind when it was killed.
// Those of a process that is gone are removed; those of a live one stay.
//
// Unplaced replacements: a new file written without a name replaces one that
// is there by being linked beside it, "{target}.krv-{inode}-{6 letters}" (its
// own inode number in hexadecimal), then renamed over it; a process killed
// between the two leaves that name. A name proves nothing (anyone may give a
// file that name, with any number in it): such a file is removed only when
// what it holds is what the caller would have written there (a regular file
// of the running user with that one name, whose content the caller
// recognises). Only the caller knows that no live process is between the two
// steps for a target (it holds the lock every writer of that target holds).
//
// LeftoverTemps finds the temporaries beside replaced files
// ("{target}.tmp-{pid}-...", see temp_beside) and the unplaced replacements,
// reading each directory once per run, not once per file: many targets in a
// directory of many entries cost one read of it. Temporaries are removed only
// in a directory of korvel's own files (the home's): a download directory
// holds names from outside, and a file there named like a temporary is not
// known to be one. An unplaced replacement is known by what it holds, in any
// directory. The first question about a directory reads it and keeps the
// names of those forms, grouped by the file they are beside; a later question
// about a file there looks only at those. A directory is
// known by its device and inode, whatever path names it. A leftover that
// appears after the read is left for the next run; so is one in a directory
// made while this process runs with the inode of one it read and that was
// removed since, which is taken for that one (all it holds came after the read).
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
#include <optional>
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

// What a replacement puts between a target's name and the new file's inode.
inline constexpr std::string_view kUnplacedMark = ".krv-";

// The name an unplaced replacement of inode `inode` gets after its target's:
// ".krv-{inode in hexadecimal}-{6 random letters and digits}", at most 28 bytes.
std::string unplaced_suffix(ino_t inode);

// The inode a name after its target's claims when it has the form of
// unplaced_suffix; none otherwise.
std::optional<ino_t> unplaced_inode(std::string_view suffix);

// Removes the unplaced replacement at `path` when it is one of its target's
// own: a regular file of the running user, with one name, whose content
// `own` accepts (read through one descriptor), removed while the name still
// holds that file. True when it was removed. The caller holds what every
// writer of the target holds.
bool remove_unplaced_replacement(const std::filesystem::path& path,
                                 const std::function<bool(std::string_view content)>& own);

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

  // Removes the unplaced replacements of `target` whose content `own`
  // accepts (see above). Safe to call from several threads.
  void remove_unplaced_beside(const std::filesystem::path& target,
                              const std::function<bool(std::string_view content)>& own);

 private:
  // Per target name, the names of its temporaries.
  using Found = std::unordered_map<std::string, std::vector<std::string>>;
  // The directory read once; nullptr when it cannot be found.
  Found* found_in(const std::filesystem::path& dir);
  // Removes the names beside `target` that `gone` (given the directory and
  // the name after the target's) says are leftovers.
  void remove_found(const std::filesystem::path& target,
                    const std::function<bool(const std::filesystem::path& dir, const std::string& name,
                                             std::string_view suffix)>& gone);

  DirectoryNames& names_;
  std::mutex mutex_;
  using DirectoryId = std::pair<dev_t, ino_t>;
  std::map<DirectoryId, Found> dirs_;
};

// The process's own, over the file system.
LeftoverTemps& run_leftover_temps();

}  // namespace korvel
