// Where 7-Zip extracts an archive some of whose members' names take one of
// korvel's own forms: the tool writes only the names stored, so it writes
// them into a private directory made in the destination
// (extraction_temp_name, itself one of those forms, so that no member is
// ever written there under its own name), and the members are then moved
// into the destination under their names as written (postproc/archive_paths.h,
// segments between slashes only, as 7-Zip writes them: "big.bin.krv.part" as
// "big.bin_krv.part", "a\x.txt" as itself), a link's target as written too.
// What is moved goes where the path rules put it: through the links that
// stand in the destination and lead inside it, never out.
//
// The move is all or nothing: every name is checked before anything moves,
// and a failure part way moves back what was moved, a file that stood at a
// member's name included. The directory is held by an exclusive flock on its
// descriptor for its whole life: one that nothing holds was left by a run
// that ended before removing it (killed), and is removed by the next
// extraction into that destination and by `clean`.
//
// Error conventions: a directory that cannot be made, read or moved from, and
// a name that cannot be moved to, is an Io Outcome naming the member; a name
// the path rules refuse, or two members written to one path, is a
// VerificationFailed Outcome. Whatever is left in the private directory is
// removed with it, whichever way the run ends. Removal never follows a link
// and never leaves the private directory's file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "platform/file_ops.h"

namespace korvel {

class StagingDir {
 public:
  // A new directory in `destination` (canonical), for the running user only,
  // held until the object is gone.
  static Result<StagingDir> make(const std::filesystem::path& destination);
  StagingDir(StagingDir&& other) noexcept = default;
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();

  const std::filesystem::path& path() const { return path_; }

  // Moves everything under the directory into `destination` under the names
  // as written: directories merge with those standing there (and with each
  // other, two written as one), files and links replace what stands at their
  // names. Every link moved must resolve inside the destination (an escape is
  // link_escape_error). On any failure the destination is left as it was.
  Status move_into(const std::filesystem::path& destination);

 private:
  StagingDir(std::filesystem::path path, UniqueFd parent, UniqueFd fd)
      : path_(std::move(path)), parent_(std::move(parent)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd parent_;  // the destination
  UniqueFd fd_;      // the directory itself, locked
};

// Removes the private directory `name` in `dir` with all it holds when it is
// one (a directory of the running user named as extraction_temp_name names)
// and nothing holds it; whether it did.
bool remove_abandoned_extraction(const std::filesystem::path& dir, std::string_view name);

// The same for every such directory in `dir`.
void remove_abandoned_extractions(const std::filesystem::path& dir);

}  // namespace korvel
