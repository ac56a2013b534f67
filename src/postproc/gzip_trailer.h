// The trailer check of a gzip-compressed file: libarchive's gzip filter
// never compares a member's CRC-32 and length with the data it inflated, so a
// tar.gz whose trailer is corrupted would extract without complaint. This
// inflates the whole file once with zlib, which checks every member's
// trailer, and discards the output.
//
// Error conventions: a file that does not start with the gzip magic passes
// untouched; a failed check is an Io Outcome "corrupt gzip stream: {}" with
// zlib's text ("incorrect data check" for the CRC, "incorrect length check"
// for the length); a read failure is an Io Outcome with the system's error.
#pragma once

#include <filesystem>

#include "core/outcome.h"

namespace korvel {

Status check_gzip_trailer(const std::filesystem::path& file);

}  // namespace korvel
