// One pass over the members of a zip or tar archive through libarchive
// (loaded on first use, postproc/libarchive.h): the zip reader works from the
// central directory; the tar reader takes plain, gzip-, xz- and
// bzip2-compressed streams alike. The archive is opened once; whatever else
// is read of it (the tar header blocks, the zip headers) comes from that open
// file, never from its path again, which a member of the same name may have
// replaced by then. Names are read under a UTF-8 LC_CTYPE of the reader's own
// (the process keeps the "C" locale). A name is kept as stored where it is
// UTF-8 (never brought into a normal form); any other zip name not marked as
// UTF-8 is read in code page 437, as the zip format defines.
//
// Error conventions: reader failures, and a libarchive that cannot be loaded,
// carry the reader's own text, trimmed, in a Failure Outcome (callers put it
// into their fixed message); a name or link the reader cannot give is carried
// the same way in the member. Failures while copying a member's data, and
// while reading the tar header blocks, are Io Outcomes, a CRC mismatch with
// the text "Invalid checksum", data past the member's length with "data of
// member {} runs past its stated length of {} bytes", data out of place or cut
// short with the texts of postproc/member_extents.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/outcome.h"
#include "postproc/member_extents.h"
#include "postproc/tar_header.h"
#include "postproc/zip_names.h"

struct archive;

namespace korvel {

struct LibArchive;

enum class ArchiveFormat : std::uint8_t { Zip, Tar };

enum class MemberType : std::uint8_t { File, Directory, Symlink, Hardlink, Special, Other };

inline bool is_link(MemberType t) { return t == MemberType::Symlink || t == MemberType::Hardlink; }

struct ArchiveMember {
  std::string name;                 // UTF-8, invalid sequences replaced
  std::string stored;               // the name's bytes as the archive stores them
  MemberType type = MemberType::Other;
  std::optional<std::string> link;  // the stored target of a link member
  bool encrypted = false;
  bool executable = false;          // its stored permissions hold an execute bit
  std::string method;               // zip: the reader's name of the compression method
  // The length the member's headers give its data (holes included), when they give one.
  std::optional<std::uint64_t> size;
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

  // Copies the current member's data to the open descriptor, a new empty
  // file: each stored block at its offset, and the file then cut to the
  // member's length, so the holes of a sparse member stay holes and take no
  // space. Data the reader places past the member's `size` is refused
  // before it is written, and so is data that lands elsewhere than the next
  // bytes its map (or, stored whole, its length) claims; data that ends
  // before every claimed byte arrived fails the copy (postproc/member_extents.h).
  Status copy_data(int fd);

  // Tar: the current member's permission field as its header stores it
  // (postproc/tar_header.h); an Io Outcome when it does not parse.
  Result<std::uint32_t> permission_field(std::string_view member);

 private:
  struct Close {
    const LibArchive* la;
    void operator()(struct archive* a) const;
  };
  // A descriptor closed with its owner.
  class Descriptor {
   public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();
    int get() const { return fd_; }

   private:
    int fd_;
  };
  ArchiveReader(const LibArchive& la, struct archive* a, ArchiveFormat format, Descriptor file)
      : la_(&la), a_(a, Close{&la}), format_(format), file_(std::move(file)) {}
  Result<const TarHeaderFields*> tar_fields(std::string_view member);
  Status take_pax_names(ArchiveMember& m);
  void take_zip_name(ArchiveMember& m);
  const LibArchive* la_;
  std::unique_ptr<struct archive, Close> a_;
  ArchiveFormat format_;
  Descriptor file_;        // the archive, as opened
  Descriptor tap_file_;    // tar: the same open file, read separately by the tap
  std::optional<TarHeaderTap> tap_;  // opened for the first header read
  std::optional<TarHeaderFields> fields_;  // tar: the current member's, once read
  std::optional<std::vector<ZipStoredName>> zip_names_;  // zip: the names as stored, in reader order
  std::size_t zip_index_ = 0;
  // The current member's length and stored name, as in ArchiveMember.
  std::optional<std::uint64_t> size_;
  std::string stored_;
  std::optional<MemberExtents> extents_;  // where its data must land, when its length is known
};

}  // namespace korvel
