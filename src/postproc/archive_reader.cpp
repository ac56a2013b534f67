#include "postproc/archive_reader.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "core/text.h"
#include "postproc/libarchive.h"

namespace korvel {

namespace {

std::string reader_text(const LibArchive& la, struct archive* a) {
  const char* text = la.archive_error_string(a);
  return text ? utf8_lossy(text) : std::string("unknown archive error");
}

std::string entry_name(const LibArchive& la, struct archive_entry* entry) {
  if (const char* utf8 = la.archive_entry_pathname_utf8(entry)) return utf8;
  const char* raw = la.archive_entry_pathname(entry);
  return raw ? utf8_lossy(raw) : std::string();
}

std::optional<std::string> link_text(const char* utf8, const char* raw) {
  if (utf8) return std::string(utf8);
  if (raw) return utf8_lossy(raw);
  return std::nullopt;
}

bool name_ends_with_separator(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// A zip member is a link by its Unix mode, a directory by its trailing
// separator, and a regular file otherwise (never a device or FIFO).
MemberType zip_member_type(const LibArchive& la, struct archive_entry* entry, std::string_view name) {
  if (la.archive_entry_filetype(entry) == AE_IFLNK) return MemberType::Symlink;
  if (name_ends_with_separator(name) || la.archive_entry_filetype(entry) == AE_IFDIR) {
    return MemberType::Directory;
  }
  return MemberType::File;
}

MemberType tar_member_type(const LibArchive& la, struct archive_entry* entry) {
  if (la.archive_entry_hardlink(entry)) return MemberType::Hardlink;
  switch (la.archive_entry_filetype(entry)) {
    case AE_IFREG: return MemberType::File;
    case AE_IFDIR: return MemberType::Directory;
    case AE_IFLNK: return MemberType::Symlink;
    case AE_IFCHR:
    case AE_IFBLK:
    case AE_IFIFO: return MemberType::Special;
    default: return MemberType::Other;
  }
}

}  // namespace

void ArchiveReader::Close::operator()(struct archive* a) const { la->archive_read_free(a); }

Result<ArchiveReader> ArchiveReader::open(const std::filesystem::path& archive, ArchiveFormat format) {
  auto loaded = load_libarchive();
  if (!loaded) return loaded.error();
  const LibArchive& la = **loaded;
  struct archive* a = la.archive_read_new();
  if (!a) return Outcome::io(std::make_error_code(std::errc::not_enough_memory));
  ArchiveReader reader(la, a, format);
  if (format == ArchiveFormat::Zip) {
    la.archive_read_support_format_zip_seekable(a);
    la.archive_read_support_format_zip_streamable(a);  // wins only for an archive with no entries
  } else {
    la.archive_read_support_format_tar(a);
    la.archive_read_support_format_gnutar(a);
    la.archive_read_support_format_empty(a);
    la.archive_read_support_filter_gzip(a);
    la.archive_read_support_filter_xz(a);
    la.archive_read_support_filter_bzip2(a);
  }
  if (la.archive_read_open_filename(a, archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const int err = la.archive_errno(a);
    if (err > 0 && err != EILSEQ) {  // EILSEQ: libarchive's "unrecognised format"
      return Outcome::io(std::error_code(err, std::system_category()));
    }
    // Opened, but no reader recognised the contents: the first member read
    // reports it with the fixed message of its format.
    return Outcome::failure(reader_text(la, a));
  }
  return reader;
}

Result<std::optional<ArchiveMember>> ArchiveReader::next() {
  struct archive_entry* entry = nullptr;
  const LibArchive& la = *la_;
  const int rc = la.archive_read_next_header(a_.get(), &entry);
  if (rc == ARCHIVE_EOF) return std::optional<ArchiveMember>();
  if (rc < ARCHIVE_WARN) return Outcome::failure(reader_text(la, a_.get()));
  ArchiveMember m;
  m.name = entry_name(la, entry);
  if (format_ == ArchiveFormat::Zip) {
    m.type = zip_member_type(la, entry, m.name);
    m.encrypted = la.archive_entry_is_encrypted(entry) != 0;
  } else {
    m.type = tar_member_type(la, entry);
  }
  if (m.type == MemberType::Hardlink) {
    m.link = link_text(la.archive_entry_hardlink_utf8(entry), la.archive_entry_hardlink(entry));
  } else if (m.type == MemberType::Symlink) {
    m.link = link_text(la.archive_entry_symlink_utf8(entry), la.archive_entry_symlink(entry));
  }
  return std::optional<ArchiveMember>(std::move(m));
}

Status ArchiveReader::copy_data(int fd) {
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = la_->archive_read_data(a_.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      const std::string text = reader_text(*la_, a_.get());
      if (text.find("CRC") != std::string::npos) {
        return Outcome::io(std::make_error_code(std::errc::io_error), "Invalid checksum");
      }
      return Outcome::io(std::make_error_code(std::errc::io_error), text);
    }
    for (la_ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Outcome::io(std::error_code(errno, std::system_category()));
      }
      off += w;
    }
  }
}

}  // namespace korvel
