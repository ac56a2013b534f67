// The symbolic links under an extraction's destination, taken before the
// extraction writes anything, and the check after it, on every way out, that
// no link leads out of the destination because of this run: a link that is
// new, was given another target, or led inside before and leads out now (a
// link it goes through was changed). Whether a link leads out is decided by
// the rule the zip and tar extractions apply to the links they make. Links
// that already led out before the run are the user's and stay.
//
// Error conventions: an escape is removed and reported as the VerificationFailed
// link-escape refusal, naming the link by its path under the destination and
// its target as stored; directories that cannot be read are passed over.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/outcome.h"

namespace korvel {

class LinkSnapshot {
 public:
  // `destination` canonical.
  static LinkSnapshot take(const std::filesystem::path& destination);

  // Walks the destination again and removes every link that leads out of it
  // because of this run; the first of them by path is the error.
  Status remove_new_escapes() const;

 private:
  struct Before {
    std::string target;
    bool leads_out = false;
  };
  std::filesystem::path destination_;
  std::map<std::filesystem::path, Before> links_;
};

}  // namespace korvel
