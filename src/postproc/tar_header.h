// What libarchive does not give as stored from a tar member's headers: the
// permission field, and the names a pax extended header holds. libarchive
// reads numeric fields leniently (text that is no octal number reads as some
// number all the same), and it hands pax names on in Unicode normal form C
// (two names that differ only in composition would merge), so both are read
// here from the header blocks themselves: a second, forward-only reading of
// the same decompressed stream, from a descriptor of its own on the archive
// already open, yields the header blocks at the positions the tar reader
// reports, past the extended headers (pax, GNU long names) that come before a
// member's own.
//
// Error conventions: Io Outcomes. A stream that cannot be read carries the
// reader's text; an extended header whose size does not parse carries
// "invalid size field in an extended tar header of {}" with the member name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"

struct archive;

namespace korvel {

struct LibArchive;

// A tar numeric field: octal digits between leading blanks and trailing
// blanks or NULs (an empty field is zero), or base-256 when the first byte
// has its high bit set; nullopt for anything else.
std::optional<std::uint64_t> parse_tar_number(std::string_view field);

// What the headers of one member hold.
struct TarHeaderFields {
  std::optional<std::uint32_t> mode;     // nullopt: the permission field does not parse
  std::optional<std::string> path;       // a pax "path" record, bytes as stored
  std::optional<std::string> link_path;  // a pax "linkpath" record, bytes as stored
};

class TarHeaderTap {
 public:
  // Reads from `fd` (owned by the caller, open for as long as the tap is).
  static Result<TarHeaderTap> open(const LibArchive& la, int fd);

  // The fields of the member whose headers begin at `position` in the
  // decompressed stream; positions must not go backwards.
  Result<TarHeaderFields> fields_at(std::int64_t position, std::string_view member);

 private:
  struct Close {
    const LibArchive* la;
    void operator()(struct archive* a) const;
  };
  TarHeaderTap(const LibArchive& la, struct archive* a) : la_(&la), a_(a, Close{&la}) {}
  Status skip_to(std::int64_t position);
  Status read_block(char* block);
  Status read_bytes(std::string& out, std::uint64_t size);
  const LibArchive* la_;
  std::unique_ptr<struct archive, Close> a_;
  std::int64_t position_ = 0;
};

// The "path" and "linkpath" records of a pax extended header's data.
void read_pax_records(std::string_view data, TarHeaderFields& fields);

}  // namespace korvel
