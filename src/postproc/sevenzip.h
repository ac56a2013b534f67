// 7z archives through the outside 7-Zip tool ("7z", "7zz" or "p7zip", the
// first that starts): list the archive, check every listed member and link
// target and the room the listed sizes take (postproc/extraction_room.h),
// then let the tool extract it, stopping it when a member's file grows past
// its listed size (postproc/size_watch.h; such a file is removed), and
// afterwards remove every link at the listed paths that now leads out of the
// destination because of this run (postproc/link_snapshot.h). The archive's
// name is passed to the tool literally, never as a wildcard. The tool's own output
// goes to our standard error line by line, with its control characters
// escaped, never to our standard output, and it reads nothing from ours.
// An archive some of whose members' names are written otherwise than stored
// (they would take one of korvel's own forms) is extracted into a private
// directory in the destination and moved from there (postproc/staging_dir.h).
//
// Error conventions: no tool gives extracted == false (no error). A failed
// listing or extraction, and an archive with encrypted members (never
// extracted: no password is given), are the Failure "7-Zip cannot list (or
// extract) "ARCHIVE": WHY", WHY being the tool's first error line, "its names
// are encrypted", "its members are encrypted" or its exit status. A refused
// member is the VerificationFailed Outcome of the path rules, and so is a
// link the tool made that leads out (also when the tool failed), and a listed
// item without a name or size. Members that would not fit are the Io refusal
// of postproc/extraction_room.h; a member written past its listed size is
// removed and is the Io Outcome "data of member NAME runs past its stated
// length of N bytes". A tool that stops starting after the probe and a failed
// directory walk are Io.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "postproc/archive_extract.h"
#include "postproc/link_snapshot.h"

namespace korvel {

// Both paths canonical. The archive is never deleted here.
Result<ExtractOutcome> extract_7z(const std::filesystem::path& archive,
                                  const std::filesystem::path& destination);

// A member of a technical listing: its name, where it lands (it may be a
// link there), the size listed for it and whether it is a directory.
struct ListedMember {
  std::string name;
  std::filesystem::path out;
  std::optional<std::uint64_t> size;
  bool directory = false;
};

// Checks the members and link targets of a technical listing ("l -slt") and
// returns the members. Among the items the listing gives after its own lines,
// one without a name (the tool would name its file itself) or without a size
// is refused: nothing could hold the tool to what it writes for it.
Result<std::vector<ListedMember>> check_7z_listing(std::string_view listing, const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination);

// Every file under the directory, depth first, directories walked but not
// listed, a dangling link listed; a directory met twice (through a link) is
// walked once.
Status collect_extracted_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

}  // namespace korvel
