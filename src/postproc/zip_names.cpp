/*
 * Lists the names a ZIP archive stores in its local headers, ordered by where those headers sit in
 * the file. read_zip_names works backwards from the end: find_directory locates the central
 * directory, local_offsets takes each entry's header offset from it, and local_name reads the name
 * at each offset. The central directory's own copies of the names are passed over. Reads go
 * through pread, so the descriptor's file position is neither used nor moved. A structural error
 * at any stage fails the whole call, and no partial list is returned.
 */
#include "postproc/zip_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>

#include "core/text.h"

namespace korvel {

namespace {

constexpr std::string_view kEndRecord = "PK\x05\x06";
constexpr std::string_view kEnd64Locator = "PK\x06\x07";
constexpr std::string_view kEnd64Record = "PK\x06\x06";
constexpr std::string_view kCentralHeader = "PK\x01\x02";
constexpr std::string_view kLocalHeader = "PK\x03\x04";
constexpr std::size_t kEndRecordSize = 22;
// The comment length is a 16-bit field, so the end record starts at most 22 + 65535 bytes before
// the end of the file.
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kZip64Field = 0x0001;
constexpr std::uint16_t kUnicodePathField = 0x7075;
// Far more than any real central directory; a bound on what a hostile end record makes us read.
constexpr std::uint64_t kMaxDirectory = std::uint64_t{1} << 30;

// The upper half of code page 437.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

Outcome broken(const char* what) { return Outcome::failure(std::string("zip structure: ") + what); }

// A directory claimed to run from `offset` for `size` bytes must end by
// `limit`, where the record that gives its place begins.
std::optional<Outcome> past_limit(const char* what, std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  // Comparing by subtraction avoids offset + size, which could wrap around. The size test comes
  // first so that limit - size cannot wrap either. With a limit of 1000 and a size of 100, offsets
  // up to 900 pass.
  if (size <= limit && offset <= limit - size) return std::nullopt;
  return Outcome::verification_failed(fmt::format(
      "{} of {} bytes at offset {} runs past the end of the archive ({} bytes before its end record)", what, size,
      offset, limit));
}

// Reads a little-endian number by taking the highest byte first: the bytes 34 12 give 0x1234. The
// range is not checked, so callers must make sure that at + width lies within b.
std::uint64_t le(std::string_view b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Exactly `size` bytes at `offset`, or nullopt.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t size) {
  // The whole buffer is allocated before any byte is read, so a size taken from the archive has to
  // be bounded by the caller.
  std::string out(static_cast<std::size_t>(size), '\0');
  for (std::size_t got = 0; got < out.size();) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    // Short reads continue the loop; reaching the end of the file early counts as failure, so
    // callers never see a partial buffer.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// Calls `visit(id, data)` for each field of an extra block; stops at a field
// that runs past the block.
template <class Visit>
void each_extra_field(std::string_view extra, Visit visit) {
  while (extra.size() >= 4) {
    const auto id = static_cast<std::uint16_t>(le(extra, 0, 2));
    const auto size = static_cast<std::size_t>(le(extra, 2, 2));
    // The loop condition guarantees at least 4 bytes, so the subtraction cannot wrap.
    if (size > extra.size() - 4) return;
    visit(id, extra.substr(4, size));
    extra.remove_prefix(4 + size);
  }
}

struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

Result<Directory> find_directory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return broken("cannot read the file size");
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < kEndRecordSize) return broken("no end record");
  // Covers the longest possible comment, or the whole file when that is shorter.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndRecordSize + kMaxComment);
  const std::uint64_t tail_at = file_size - tail_size;
  const auto tail = read_at(fd, tail_at, tail_size);
  if (!tail) return broken("cannot read the end record");
  // The search starts 22 bytes before the end, so a match always has a full record behind it and
  // the fixed offsets read below stay inside tail. The last match wins.
  const std::size_t end = tail->rfind(kEndRecord, tail->size() - kEndRecordSize);
  if (end == std::string::npos) return broken("no end record");
  Directory dir{le(*tail, end + 16, 4), le(*tail, end + 12, 4)};
  // Turns the index within tail into a file offset, the limit the directory must end by.
  const std::uint64_t end_at = tail_at + end;
  // All ones in either field means the value did not fit in 32 bits and is held in the ZIP64
  // record instead.
  if (dir.offset != 0xFFFFFFFF && dir.size != 0xFFFFFFFF) {
    if (auto past = past_limit("the central directory", dir.offset, dir.size, end_at)) return std::move(*past);
    return dir;
  }
  // ZIP64: a locator right before the end record gives the 64-bit record.
  if (end_at < 20) return broken("no ZIP64 locator");
  const auto locator = read_at(fd, end_at - 20, 20);
  if (!locator || !locator->starts_with(kEnd64Locator)) return broken("no ZIP64 locator");
  const std::uint64_t record_at = le(*locator, 8, 8);
  // The pieces must lie in the order directory, ZIP64 record, locator, end record; each check uses
  // the start of the following piece as its limit. The 56 bytes are the record's fixed part,
  // enough for the fields read at 40 and 48.
  if (auto past = past_limit("the ZIP64 end record", record_at, 56, end_at - 20)) return std::move(*past);
  const auto record = read_at(fd, record_at, 56);
  if (!record || !record->starts_with(kEnd64Record)) return broken("no ZIP64 end record");
  dir = Directory{le(*record, 48, 8), le(*record, 40, 8)};
  if (auto past = past_limit("the central directory", dir.offset, dir.size, record_at)) return std::move(*past);
  return dir;
}

// The local header offsets of the central directory's entries, in its order.
Result<std::vector<std::uint64_t>> local_offsets(std::string_view cd) {
  std::vector<std::uint64_t> offsets;
  std::size_t at = 0;
  // 46 bytes is the fixed part of an entry. The walk ends without error at the first bytes that
  // are not a central header, so an empty directory gives an empty list.
  while (at + 46 <= cd.size() && cd.substr(at, 4) == kCentralHeader) {
    const std::size_t name_len = le(cd, at + 28, 2);
    const std::size_t extra_len = le(cd, at + 30, 2);
    const std::size_t comment_len = le(cd, at + 32, 2);
    // Checked before the extra block is sliced, so the views below stay within this entry.
    if (at + 46 + name_len + extra_len + comment_len > cd.size()) {
      return broken("a central entry runs past the directory");
    }
    std::uint64_t offset = le(cd, at + 42, 4);
    if (offset == 0xFFFFFFFF) {
      // The ZIP64 field holds, in this order, the sizes that overflowed and then the offset.
      const std::size_t skip = (le(cd, at + 24, 4) == 0xFFFFFFFF ? 8 : 0) + (le(cd, at + 20, 4) == 0xFFFFFFFF ? 8 : 0);
      each_extra_field(cd.substr(at + 46 + name_len, extra_len), [&](std::uint16_t id, std::string_view data) {
        // If both sizes overflowed, skip is 16 and the field needs 24 bytes; if only the offset
        // did, it is the first value. Without a long enough field, offset keeps 0xFFFFFFFF and is
        // used as it stands.
        if (id == kZip64Field && data.size() >= skip + 8) offset = le(data, skip, 8);
      });
    }
    offsets.push_back(offset);
    at += 46 + name_len + extra_len + comment_len;
  }
  return offsets;
}

// The name in the local header at `offset`: its Unicode Path field when that
// belongs to this very name (its CRC-32 matches the stored name), else the
// stored name, marked UTF-8 by the header's flag.
Result<ZipStoredName> local_name(int fd, std::uint64_t offset) {
  const auto header = read_at(fd, offset, 30);
  if (!header || !header->starts_with(kLocalHeader)) return broken("a local header is missing");
  const auto flags = static_cast<std::uint16_t>(le(*header, 6, 2));
  const std::size_t name_len = le(*header, 26, 2);
  const std::size_t extra_len = le(*header, 28, 2);
  // Both lengths are 16-bit, so this reads at most 131070 bytes. The lengths come from the local
  // header itself, since its extra block can differ from the central one.
  auto rest = read_at(fd, offset + 30, name_len + extra_len);
  if (!rest) return broken("a local header is cut off");
  ZipStoredName name{rest->substr(0, name_len), (flags & kUtf8Flag) != 0};
  // Computed once, before the visitor can replace name, so each Unicode Path field is compared
  // with the stored bytes and not with an earlier replacement.
  const uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(name.bytes.data()), static_cast<uInt>(name.bytes.size()));
  each_extra_field(std::string_view(*rest).substr(name_len), [&](std::uint16_t id, std::string_view data) {
    // The field is a version byte, a four-byte CRC and then the UTF-8 name, so 13 bytes of data
    // hold an 8-byte name. The length test must come first, as the others index into data.
    if (id != kUnicodePathField || data.size() < 5 || data[0] != 1 || le(data, 1, 4) != crc) return;
    name = ZipStoredName{std::string(data.substr(5)), true};
  });
  return name;
}

}  // namespace

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      // The table starts at 0x80, so byte 0x81 takes index 1, U+00FC. Such characters need two or
      // three bytes in UTF-8, so the result can outgrow the reserved size.
      append_utf8(out, kCp437High[byte - 0x80]);
    }
  }
  return out;
}

Result<std::vector<ZipStoredName>> read_zip_names(int fd) {
  auto dir = find_directory(fd);
  if (!dir) return std::move(dir).error();
  // Must precede the read, which allocates the full size at once.
  if (dir->size > kMaxDirectory) return broken("central directory too large");
  const auto cd = read_at(fd, dir->offset, dir->size);
  if (!cd) return broken("cannot read the central directory");
  auto offsets = local_offsets(*cd);
  if (!offsets) return std::move(offsets).error();
  // The reader's order: by offset, the first entry of an offset given twice.
  std::stable_sort(offsets->begin(), offsets->end());
  // unique only drops neighbours, so it relies on the sort: offsets 500, 0, 500 become 0, 500 and
  // yield two names.
  offsets->erase(std::unique(offsets->begin(), offsets->end()), offsets->end());
  std::vector<ZipStoredName> names;
  names.reserve(offsets->size());
  for (const std::uint64_t offset : *offsets) {
    auto name = local_name(fd, offset);
    if (!name) return std::move(name).error();
    names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace korvel
