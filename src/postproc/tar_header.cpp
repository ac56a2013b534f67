/*
 * Parses raw tar header blocks, using libarchive only to decompress. An open tap keeps one count,
 * position_, of the stream bytes consumed so far; each read adds to it, so block arithmetic and
 * the caller's positions share one scale. For a member, fields_at reads forward to its first
 * header, gathers pax records, steps over the other prelude headers, and takes the mode from the
 * first block that is not a prelude. The stream cannot be rewound, so members have to be asked for
 * in stream order.
 */
#include "postproc/tar_header.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "postproc/libarchive.h"

namespace korvel {

namespace {

constexpr std::int64_t kBlock = 512;

// Where the fields sit in a header block.
constexpr std::size_t kModeAt = 100;
constexpr std::size_t kModeSize = 8;
constexpr std::size_t kSizeAt = 124;
constexpr std::size_t kSizeSize = 12;
constexpr std::size_t kTypeAt = 156;

// Type flags of the headers that describe the member after them (pax
// extended and global headers, GNU long name and long link, Solaris
// extended, GNU volume label) rather than a member of their own.
constexpr std::string_view kPreludeTypes = "xgLKXV";

Outcome stream_error(const LibArchive& la, struct archive* a) {
  // libarchive may have no text to give, as when the data simply ends, so a null string gets the
  // fixed message.
  const char* text = la.archive_error_string(a);
  return Outcome::io(std::make_error_code(std::errc::io_error),
                     text ? std::string(trim_ascii(utf8_lossy(text))) : std::string("unexpected end of tar stream"));
}

}  // namespace

std::optional<std::uint64_t> parse_tar_number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    std::uint64_t value = static_cast<unsigned char>(field[0]) & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // The next step shifts in eight bits, so a value already using its top byte would lose them.
      // Leading zero bytes cost nothing, which lets a 12-byte field hold a 64-bit number.
      if (value >> 56 != 0) return std::nullopt;
      value = value << 8 | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    // The same guard for the three bits a digit adds. "0000644" with a closing NUL gives 420.
    if (value >> 61 != 0) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  while (i < field.size() && (field[i] == ' ' || field[i] == '\0')) ++i;
  // Anything left over, such as the 8 in "0000648", rejects the whole field instead of yielding
  // the digits before it.
  if (i != field.size()) return std::nullopt;
  return value;
}

void TarHeaderTap::Close::operator()(struct archive* a) const { la->archive_read_free(a); }

Result<TarHeaderTap> TarHeaderTap::open(const LibArchive& la, int fd) {
  struct archive* a = la.archive_read_new();
  if (!a) return Outcome::io(std::make_error_code(std::errc::not_enough_memory));
  // The tap owns the reader from here on, so the error return below frees it too.
  TarHeaderTap tap(la, a);
  // The raw format presents the whole decompressed stream as the data of one entry, so tar headers
  // arrive as plain bytes.
  la.archive_read_support_format_raw(a);
  la.archive_read_support_filter_gzip(a);
  la.archive_read_support_filter_xz(a);
  la.archive_read_support_filter_bzip2(a);
  la.archive_read_support_filter_zstd(a);
  la.archive_read_support_filter_lz4(a);
  struct archive_entry* entry = nullptr;
  if (la.archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK ||
      la.archive_read_next_header(a, &entry) < ARCHIVE_WARN) {
    return stream_error(la, a);
  }
  return tap;
}

Status TarHeaderTap::skip_to(std::int64_t position) {
  std::vector<char> scratch;
  // A position already reached reads nothing and succeeds.
  while (position_ < position) {
    if (scratch.empty()) scratch.resize(64 * 1024);
    const std::int64_t want = std::min<std::int64_t>(position - position_, static_cast<std::int64_t>(scratch.size()));
    const la_ssize_t n = la_->archive_read_data(a_.get(), scratch.data(), static_cast<std::size_t>(want));
    if (n <= 0) return stream_error(*la_, a_.get());
    position_ += n;
  }
  return {};
}

Status TarHeaderTap::read_block(char* block) {
  for (std::int64_t got = 0; got < kBlock;) {
    const la_ssize_t n = la_->archive_read_data(a_.get(), block + got, static_cast<std::size_t>(kBlock - got));
    if (n <= 0) return stream_error(*la_, a_.get());
    got += n;
    position_ += n;
  }
  return {};
}

Status TarHeaderTap::read_bytes(std::string& out, std::uint64_t size) {
  out.clear();
  std::array<char, kBlock> block{};
  // Data is padded to whole blocks: 700 bytes take two reads, keep 512 and 188, and leave
  // position_ 1024 further on, at the next header.
  for (std::uint64_t left = size; left > 0;) {
    if (Status ok = read_block(block.data()); !ok) return ok;
    const std::uint64_t take = std::min<std::uint64_t>(left, kBlock);
    out.append(block.data(), static_cast<std::size_t>(take));
    left -= take;
  }
  return {};
}

Result<TarHeaderFields> TarHeaderTap::fields_at(std::int64_t position, std::string_view member) {
  TarHeaderFields fields;
  std::array<char, kBlock> block{};
  std::string data;
  if (Status ok = skip_to(position); !ok) return std::move(ok).error();
  for (;;) {
    if (Status ok = read_block(block.data()); !ok) return std::move(ok).error();
    const char type = block[kTypeAt];
    if (kPreludeTypes.find(type) == std::string_view::npos) break;
    const auto size = parse_tar_number(std::string_view(block.data() + kSizeAt, kSizeSize));
    if (!size) {
      return Outcome::io(std::make_error_code(std::errc::io_error),
                         fmt::format("invalid size field in an extended tar header of {}", member));
    }
    if (type == 'x') {
      if (Status ok = read_bytes(data, *size); !ok) return std::move(ok).error();
      read_pax_records(data, fields);
      continue;
    }
    // Rounds the size up to whole blocks, so 700 becomes 1211 / 512 * 512 = 1024 and a size of 0
    // skips nothing.
    if (Status ok = skip_to(position_ + static_cast<std::int64_t>((*size + kBlock - 1) / kBlock * kBlock)); !ok) {
      return std::move(ok).error();
    }
  }
  // The block that ended the loop is the member's own header. An unreadable mode stays nullopt and
  // is not an error.
  if (const auto mode = parse_tar_number(std::string_view(block.data() + kModeAt, kModeSize))) {
    fields.mode = static_cast<std::uint32_t>(*mode);
  }
  return fields;
}

void read_pax_records(std::string_view data, TarHeaderFields& fields) {
  // Each record: "<length> <key>=<value>\n", the length counting the whole record.
  while (!data.empty()) {
    std::size_t length = 0;
    std::size_t i = 0;
    // Stopping once length reaches the data size keeps a long run of digits from overflowing it.
    while (i < data.size() && data[i] >= '0' && data[i] <= '9' && length < data.size()) {
      length = length * 10 + static_cast<std::size_t>(data[i++] - '0');
    }
    // A malformed record ends the parse but keeps what earlier records set. In "16
    // path=a/b.txt\n", i is 2 and the record is the 12 bytes from offset 3.
    if (i == 0 || i >= data.size() || data[i] != ' ' || length <= i + 1 || length > data.size()) return;
    const std::string_view record = data.substr(i + 1, length - i - 2);  // without the line feed
    data.remove_prefix(length);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = record.substr(0, eq);
    std::string value(record.substr(eq + 1));
    // A repeated key overwrites the earlier value, also across several 'x' headers of one member.
    if (key == "path") fields.path = std::move(value);
    if (key == "linkpath") fields.link_path = std::move(value);
  }
}

}  // namespace korvel
