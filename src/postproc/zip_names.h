// The member names of a zip archive as they are stored. The zip reader hands
// a name marked as UTF-8 (the flag of general-purpose bit 11, or an Info-ZIP
// Unicode Path field) on in Unicode normal form C, so that two names that
// differ only in composition would land on one file; these are read here
// from the archive's own headers instead: the central directory for where
// the members are, each member's local header for its name, as the reader
// takes it. The list is in the order the zip reader gives the members: by
// local header offset, one member per offset. A name in code page 437 is
// converted here too: the reader's own conversion of it (its "hdrcharset"
// option) would apply to every unmarked name and to link targets alike.
//
// Error conventions: a Failure Outcome when the structure cannot be followed
// (no end record, a header that is not where its offset says); the caller
// then keeps the reader's own names. A VerificationFailed Outcome when a
// record claims a central directory (or ZIP64 end record) that runs past the
// record placing it, and so past the file: no reader reads such an archive,
// and every size is checked so before anything is read or allocated for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"

namespace korvel {

struct ZipStoredName {
  std::string bytes;
  bool utf8 = false;  // marked as UTF-8; otherwise code page 437 by the format, or unmarked UTF-8
};

// Reads through `fd` with positioned reads; its offset is left alone.
Result<std::vector<ZipStoredName>> read_zip_names(int fd);

// A name in code page 437 as UTF-8 (every byte is a character; the lower
// half is ASCII).
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace korvel
