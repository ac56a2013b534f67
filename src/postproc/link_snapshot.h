// What stood at the paths an extraction writes, taken before it writes
// anything, and the check after it, on every way out, that no link leads out
// of the destination because of this run. A link the run did not make is left
// alone: only the run's own paths (its members) are looked at, where a link
// that is new or was given another target and leads out is the run's. Only
// when the run may replace a link that stands at one of those paths, or put
// a link where a file stands (either of which another link may pass
// through), are the links elsewhere under the destination read too, before
// and after: one that stood before with the same target, led inside then and
// leads out now was turned outwards by the run. A link made elsewhere while
// the run goes on (another program at work in the destination) is never
// judged. Whether a link leads out is decided by the rule the zip and tar
// extractions apply to the links they make.
//
// Error conventions: an escape is removed and reported as the VerificationFailed
// link-escape refusal, naming the link by its path under the destination and
// its target as stored; directories that cannot be read are passed over.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.h"

namespace korvel {

// A path the run is to write (absolute, under the destination), and whether
// what it writes there may be a link.
struct RunPath {
  std::filesystem::path path;
  bool link = true;
};

class LinkSnapshot {
 public:
  // `destination` canonical.
  static LinkSnapshot take(const std::filesystem::path& destination, const std::vector<RunPath>& members);

  // Removes every link that leads out of the destination because of this
  // run; the first of them by path is the error.
  Status remove_new_escapes() const;

  // Whether the links elsewhere were read.
  bool reads_other_links() const { return others_.has_value(); }

 private:
  struct Before {
    std::optional<std::string> target;  // nullopt: no link stood there
    bool leads_out = false;
  };
  std::filesystem::path destination_;
  std::map<std::filesystem::path, Before> members_;
  // The links elsewhere that led inside before the run, with their targets.
  std::optional<std::map<std::filesystem::path, std::string>> others_;
};

}  // namespace korvel
