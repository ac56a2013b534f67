// The file name a response's Content-Disposition suggests, under the two rules
// the program keeps on purpose, side by side so the difference shows:
//
// - filename_from_disposition, for the engine's probe: a plain substring reading
//   ("filename*=" after its first "''", else "filename=" as it is), falling back
//   to the URL's last path segment and then to "download"; the name is
//   returned as read.
// - content_disposition_filename, for the network layer's URL probe: the header
//   patterns below (any case, quoted or bare values), percent-decoded, cut to the
//   last "/" piece and made safe; no fallback (nullopt when the header names none).
//
// Error conventions: nothing here fails; an unusable value gives the fallback
// (engine) or nullopt (network layer).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/regex.h"

namespace korvel {

// The engine probe's rule: the starred "filename*=" form (after the first "''",
// percent-decoded), else the plain "filename=" form (as is), else the last
// segment of the URL's path (percent-decoded), else "download".
std::string filename_from_disposition(const std::optional<std::string>& disposition, std::string_view url);

// The URL probe's rule: the file name of a content-disposition value (filename*
// wins over filename), percent-decoded, cut to its last "/" piece and made safe;
// nullopt when none.
std::optional<std::string> content_disposition_filename(const std::optional<std::string>& value);

// The URL probe's patterns, compiled once on first use.
const Regex& filename_star_regex();
const Regex& filename_regex();

}  // namespace korvel
