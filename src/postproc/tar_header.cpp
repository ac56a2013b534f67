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
  const char* text = la.archive_error_string(a);
  return Outcome::io(std::make_error_code(std::errc::io_error),
                     text ? std::string(trim_ascii(utf8_lossy(text))) : std::string("unexpected end of tar stream"));
}

}  // namespace

std::optional<std::uint64_t> parse_tar_number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    std::uint64_t value = static_cast<unsigned char>(field[0]) & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (value >> 56 != 0) return std::nullopt;
      value = value << 8 | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 61 != 0) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  while (i < field.size() && (field[i] == ' ' || field[i] == '\0')) ++i;
  if (i != field.size()) return std::nullopt;
  return value;
}

void TarHeaderTap::Close::operator()(struct archive* a) const { la->archive_read_free(a); }

Result<TarHeaderTap> TarHeaderTap::open(const LibArchive& la, const std::filesystem::path& archive) {
  struct archive* a = la.archive_read_new();
  if (!a) return Outcome::io(std::make_error_code(std::errc::not_enough_memory));
  TarHeaderTap tap(la, a);
  la.archive_read_support_format_raw(a);
  la.archive_read_support_filter_gzip(a);
  la.archive_read_support_filter_xz(a);
  la.archive_read_support_filter_bzip2(a);
  struct archive_entry* entry = nullptr;
  if (la.archive_read_open_filename(a, archive.c_str(), 64 * 1024) != ARCHIVE_OK ||
      la.archive_read_next_header(a, &entry) < ARCHIVE_WARN) {
    return stream_error(la, a);
  }
  return tap;
}

Status TarHeaderTap::skip_to(std::int64_t position) {
  std::vector<char> scratch;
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

Result<std::uint32_t> TarHeaderTap::permission_field(std::int64_t position, std::string_view member) {
  std::array<char, kBlock> block{};
  if (Status ok = skip_to(position); !ok) return std::move(ok).error();
  for (;;) {
    if (Status ok = read_block(block.data()); !ok) return std::move(ok).error();
    if (kPreludeTypes.find(block[kTypeAt]) == std::string_view::npos) break;
    const auto size = parse_tar_number(std::string_view(block.data() + kSizeAt, kSizeSize));
    if (!size) {
      return Outcome::io(std::make_error_code(std::errc::io_error),
                         fmt::format("invalid size field in an extended tar header of {}", member));
    }
    if (Status ok = skip_to(position_ + static_cast<std::int64_t>((*size + kBlock - 1) / kBlock * kBlock)); !ok) {
      return std::move(ok).error();
    }
  }
  const auto mode = parse_tar_number(std::string_view(block.data() + kModeAt, kModeSize));
  if (!mode) {
    return Outcome::io(std::make_error_code(std::errc::io_error),
                       fmt::format("invalid permission field in the tar header of {}", member));
  }
  return static_cast<std::uint32_t>(*mode);
}

}  // namespace korvel
