// One pass over the members of a zip or tar archive through libarchive
// (loaded on first use, postproc/libarchive.h): the zip reader works from the
// central directory; the tar reader takes plain, gzip-, xz- and
// bzip2-compressed streams alike.
//
// Error conventions: reader failures, and a libarchive that cannot be loaded,
// carry the reader's own text in a Failure Outcome (callers put it into their fixed message); failures while copying a
// member's data are Io Outcomes, a CRC mismatch with the text "Invalid checksum".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/outcome.h"

struct archive;

namespace korvel {

struct LibArchive;

enum class ArchiveFormat : std::uint8_t { Zip, Tar };

enum class MemberType : std::uint8_t { File, Directory, Symlink, Hardlink, Special, Other };

struct ArchiveMember {
  std::string name;                 // UTF-8, invalid sequences replaced
  MemberType type = MemberType::Other;
  std::optional<std::string> link;  // the stored target of a link member
  bool encrypted = false;
};

class ArchiveReader {
 public:
  // Opens the file; a file that cannot be opened is an Io Outcome.
  static Result<ArchiveReader> open(const std::filesystem::path& archive, ArchiveFormat format);

  // The next member, or nullopt at the end of the archive.
  Result<std::optional<ArchiveMember>> next();

  // Copies the current member's data to the open descriptor.
  Status copy_data(int fd);

 private:
  struct Close {
    const LibArchive* la;
    void operator()(struct archive* a) const;
  };
  ArchiveReader(const LibArchive& la, struct archive* a, ArchiveFormat format)
      : la_(&la), a_(a, Close{&la}), format_(format) {}
  const LibArchive* la_;
  std::unique_ptr<struct archive, Close> a_;
  ArchiveFormat format_;
};

}  // namespace korvel
