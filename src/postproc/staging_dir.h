// Where 7-Zip extracts an archive some of whose members' names take one of
// korvel's own forms: the tool writes only the names stored, so it writes
// them into a private directory made in the destination
// (".krv-extract-{pid}-{n}.tmp", itself one of those forms, so that no member
// is ever written there under its own name), and the members are then moved
// into the destination under their names as written (postproc/archive_paths.h:
// "big.bin.krv.part" as "big.bin_krv.part"), a link's target as written too.
// What is moved goes where the path rules put it: through the links that
// stand in the destination and lead inside it, never out.
//
// Error conventions: a directory that cannot be made, read or moved from is
// an Io Outcome naming the member; a name the path rules refuse is their
// VerificationFailed Outcome. Whatever is left in the private directory is
// removed with it, whichever way the run ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/outcome.h"
#include "postproc/archive_extract.h"

namespace korvel {

// A link moved into the destination: where it now stands, its member's
// stored name and its target as stored.
struct MovedLink {
  std::filesystem::path path;
  std::string member;
  std::string target;
};

class StagingDir {
 public:
  // A new directory in `destination` (canonical), for the running user only.
  static Result<StagingDir> make(const std::filesystem::path& destination);
  StagingDir(StagingDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();

  const std::filesystem::path& path() const { return path_; }

  // Moves everything under the directory into `destination` under the names
  // as written: directories merge with those standing there (and with each
  // other, two written as one), files and links replace what stands at their
  // names. The links moved go to `links`.
  Status move_into(const std::filesystem::path& destination, std::vector<MovedLink>& links) const;

 private:
  explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  Status move_level(const std::filesystem::path& from, const std::string& stored,
                    const std::filesystem::path& destination, std::vector<MovedLink>& links) const;
  std::filesystem::path path_;
};

}  // namespace korvel
