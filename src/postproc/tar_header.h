// The permission field of a tar member as its header stores it. libarchive
// reads numeric fields leniently (text that is no octal number reads as some
// number all the same), so the field is read here from the header block
// itself: a second, forward-only reading of the same decompressed stream
// yields the header blocks at the positions the tar reader reports, past the
// extended headers (pax, GNU long names) that come before a member's own.
//
// Error conventions: Io Outcomes. A stream that cannot be read carries the
// reader's text; a field that does not parse carries
// "invalid permission field in the tar header of {}" with the member name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/outcome.h"

struct archive;

namespace korvel {

struct LibArchive;

// A tar numeric field: octal digits between leading blanks and trailing
// blanks or NULs (an empty field is zero), or base-256 when the first byte
// has its high bit set; nullopt for anything else.
std::optional<std::uint64_t> parse_tar_number(std::string_view field);

class TarHeaderTap {
 public:
  static Result<TarHeaderTap> open(const LibArchive& la, const std::filesystem::path& archive);

  // The permission field of the member whose headers begin at `position` in
  // the decompressed stream; positions must not go backwards.
  Result<std::uint32_t> permission_field(std::int64_t position, std::string_view member);

 private:
  struct Close {
    const LibArchive* la;
    void operator()(struct archive* a) const;
  };
  TarHeaderTap(const LibArchive& la, struct archive* a) : la_(&la), a_(a, Close{&la}) {}
  Status skip_to(std::int64_t position);
  Status read_block(char* block);
  const LibArchive* la_;
  std::unique_ptr<struct archive, Close> a_;
  std::int64_t position_ = 0;
};

}  // namespace korvel
