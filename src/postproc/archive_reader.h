// One pass over the members of a zip or tar archive through libarchive
// (loaded on first use, postproc/libarchive.h): the zip reader works from the
// central directory; the tar reader takes plain, gzip-, xz- and
// bzip2-compressed streams alike. Names are read under a UTF-8 LC_CTYPE of
// the reader's own (the process keeps the "C" locale), so names in any script
// come back as stored.
//
// Error conventions: reader failures, and a libarchive that cannot be loaded,
// carry the reader's own text, trimmed, in a Failure Outcome (callers put it
// into their fixed message); a name or link the reader cannot give is carried
// the same way in the member. Failures while copying a member's data are Io
// Outcomes, a CRC mismatch with the text "Invalid checksum".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/outcome.h"
#include "postproc/tar_header.h"

struct archive;

namespace korvel {

struct LibArchive;

enum class ArchiveFormat : std::uint8_t { Zip, Tar };

enum class MemberType : std::uint8_t { File, Directory, Symlink, Hardlink, Special, Other };

inline bool is_link(MemberType t) { return t == MemberType::Symlink || t == MemberType::Hardlink; }

struct ArchiveMember {
  std::string name;                 // UTF-8, invalid sequences replaced
  MemberType type = MemberType::Other;
  std::optional<std::string> link;  // the stored target of a link member
  bool encrypted = false;
  bool executable = false;          // its stored permissions hold an execute bit
  std::string method;               // zip: the reader's name of the compression method
  // The reader's text when it could not give the name or the link target.
  std::optional<std::string> name_error;
  std::optional<std::string> link_error;
};

class ArchiveReader {
 public:
  // Opens the file; a file that cannot be opened is an Io Outcome.
  static Result<ArchiveReader> open(const std::filesystem::path& archive, ArchiveFormat format);

  // The next member, or nullopt at the end of the archive.
  Result<std::optional<ArchiveMember>> next();

  // Copies the current member's data to the open descriptor.
  Status copy_data(int fd);

  // Tar: the current member's permission field as its header stores it
  // (postproc/tar_header.h); an Io Outcome when it does not parse.
  Result<std::uint32_t> permission_field(std::string_view member);

 private:
  struct Close {
    const LibArchive* la;
    void operator()(struct archive* a) const;
  };
  ArchiveReader(const LibArchive& la, struct archive* a, ArchiveFormat format, std::filesystem::path path)
      : la_(&la), a_(a, Close{&la}), format_(format), path_(std::move(path)) {}
  const LibArchive* la_;
  std::unique_ptr<struct archive, Close> a_;
  ArchiveFormat format_;
  std::filesystem::path path_;
  std::optional<TarHeaderTap> tap_;  // opened for the first permission field asked for
};

}  // namespace korvel
