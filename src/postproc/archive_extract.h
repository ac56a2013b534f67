// Unpacking one archive file into a directory. The extractor is chosen from the
// end of the archive's (canonical) name: zip and tar, plain or compressed, are
// read here in two passes (the first checks every member and the room the
// members take, and writes nothing; the second checks again and writes); 7z
// goes to the outside 7-Zip tool; a
// disk image or any other name is left alone and reported as not extracted.
//
// Error conventions: a refused member, a refused link and an unreadable archive
// structure are VerificationFailed Outcomes (an empty file named as a tar
// archive among them: "tar entry error: "PATH" is an empty file, not a tar
// archive"); file-system failures are Io. A
// file that is no archive we extract is no error: extracted == false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"

namespace korvel {

// A member written under another name than stored: a segment of its name
// took one of korvel's own forms (postproc/archive_paths.h).
struct RenamedMember {
  std::string member;           // the name as the archive gives it
  std::filesystem::path path;   // where it was written
  bool operator==(const RenamedMember&) const = default;
};

struct ExtractOutcome {
  bool extracted = false;
  std::vector<std::filesystem::path> files;  // regular files written, in archive order
  // Those of `files` whose zip or tar member was stored with an execute bit
  // (stored permissions are not applied to the files written).
  std::vector<std::filesystem::path> executables{};
  // The members written under a changed name, in archive order, each once.
  std::vector<RenamedMember> renamed{};
};

enum class ArchiveKind : std::uint8_t { Zip, Tar, DiskImage, SevenZip, None };

// The kind whose suffix ends the text, compared without regard to ASCII case.
ArchiveKind archive_kind_for(std::string_view name);

// Creates the destination (with its parents) unless the archive is no regular
// file; deletes the archive after a successful zip or tar extraction when asked.
// Before an extractor runs, the private directories that killed extractions
// left in the destination go (remove_abandoned_extractions).
Result<ExtractOutcome> extract_archive(const std::filesystem::path& archive,
                                       const std::filesystem::path& destination, bool delete_archive);

// Both take the canonical archive path and the canonical destination.
Result<ExtractOutcome> extract_zip(const std::filesystem::path& archive,
                                   const std::filesystem::path& destination, bool delete_archive);
Result<ExtractOutcome> extract_tar(const std::filesystem::path& archive,
                                   const std::filesystem::path& destination, bool delete_archive);

}  // namespace korvel
