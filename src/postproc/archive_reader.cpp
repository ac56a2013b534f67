#include "postproc/archive_reader.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "postproc/libarchive.h"

namespace korvel {

namespace {

// Owner, group or others may execute.
constexpr unsigned kAnyExecuteBit = 0111;

// libarchive converts names between the archive's charset and the calling
// thread's LC_CTYPE. The process stays in the "C" locale, in which no
// non-ASCII name converts, so every call into the reader runs under a UTF-8
// LC_CTYPE set for this thread alone. Without one (no UTF-8 locale at all)
// the thread's own locale is used.
locale_t utf8_ctype() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

class Utf8Ctype {
 public:
  Utf8Ctype() : previous_(utf8_ctype() ? ::uselocale(utf8_ctype()) : nullptr) {}
  ~Utf8Ctype() {
    if (previous_) ::uselocale(previous_);
  }
  Utf8Ctype(const Utf8Ctype&) = delete;
  Utf8Ctype& operator=(const Utf8Ctype&) = delete;

 private:
  locale_t previous_;
};

// The reader's error text without the line end some of them carry.
std::string reader_text(const LibArchive& la, struct archive* a) {
  const char* text = la.archive_error_string(a);
  if (!text) return "unknown archive error";
  return std::string(trim_ascii(utf8_lossy(text)));
}

// A name or link target as UTF-8: the converted form, else the stored bytes
// with invalid sequences replaced; nullopt when the reader gives neither.
std::optional<std::string> entry_text(const char* utf8, const char* raw) {
  if (utf8) return utf8_lossy(utf8);
  if (raw) return utf8_lossy(raw);
  return std::nullopt;
}

// The compression method out of the format name the zip reader sets for each
// member: "ZIP 2.0 (deflation)" gives "deflation".
std::string zip_method(const LibArchive& la, struct archive* a) {
  const char* format = la.archive_format_name(a);
  const std::string_view name = format ? format : "";
  const std::size_t open = name.rfind('(');
  const std::size_t close = name.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return std::string(name.substr(open + 1, close - open - 1));
}

// Whether the file is a zip archive with no entries at all: nothing but the
// end-of-central-directory record, which the seekable reader does not accept.
bool is_empty_zip(int fd) {
  char magic[4] = {};
  return ::pread(fd, magic, sizeof magic, 0) == sizeof magic && std::memcmp(magic, "PK\x05\x06", 4) == 0;
}

// A second open file description of the file open at `fd`, with an offset of
// its own: through /proc, which opens the very file whatever its name leads
// to by now; else by the path, which nothing has replaced yet when the reader
// opens.
int open_again(int fd, const std::filesystem::path& path) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  const int again = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (again >= 0) return again;
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

Outcome errno_outcome() { return Outcome::io(std::error_code(errno, std::system_category())); }

// Writes all `n` bytes at offset `at`.
Status write_all_at(int fd, const char* data, std::size_t n, std::uint64_t at) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(at + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno_outcome();
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// Lengthens the file to `length` without writing: what lies past the last
// block is a hole.
Status extend_to(int fd, std::uint64_t length) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno_outcome();
  if (static_cast<std::uint64_t>(st.st_size) >= length) return {};
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return errno_outcome();
  return {};
}

// The data extents of a sparse member's map, in file order; empty for a
// member stored whole (the reader gives no map for one, nor for a map of a
// single extent from offset 0 that covers the whole member).
std::vector<Extent> sparse_map(const LibArchive& la, struct archive_entry* entry) {
  std::vector<Extent> map;
  if (la.archive_entry_sparse_reset(entry) <= 0) return map;
  la_int64_t offset = 0;
  la_int64_t length = 0;
  while (la.archive_entry_sparse_next(entry, &offset, &length) == ARCHIVE_OK) {
    map.push_back({static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)});
  }
  return map;
}

}  // namespace

void ArchiveReader::Close::operator()(struct archive* a) const { la->archive_read_free(a); }

ArchiveReader::Descriptor& ArchiveReader::Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ArchiveReader::Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ArchiveReader> ArchiveReader::open(const std::filesystem::path& archive, ArchiveFormat format) {
  auto loaded = load_libarchive();
  if (!loaded) return loaded.error();
  const Utf8Ctype ctype;
  const LibArchive& la = **loaded;
  Descriptor file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return errno_outcome();
  struct archive* a = la.archive_read_new();
  if (!a) return Outcome::io(std::make_error_code(std::errc::not_enough_memory));
  ArchiveReader reader(la, a, format, std::move(file));
  const int fd = reader.file_.get();
  if (format == ArchiveFormat::Zip) {
    // The members come from the central directory. The streaming reader would
    // take an archive whose central directory is missing by its local headers
    // alone, so it reads only an archive that holds nothing but its end record.
    if (is_empty_zip(fd)) {
      la.archive_read_support_format_zip_streamable(a);
    } else {
      la.archive_read_support_format_zip_seekable(a);
      // Without them (a structure the reader copes with and we do not), the
      // reader's own names stand; an archive whose sizes the file cannot
      // hold is no archive.
      auto names = read_zip_names(fd);
      if (names) {
        reader.zip_names_ = std::move(*names);
      } else if (names.error().kind() == OutcomeKind::VerificationFailed) {
        return Outcome::failure(names.error().message());
      }
    }
  } else {
    la.archive_read_support_format_tar(a);
    la.archive_read_support_format_gnutar(a);
    la.archive_read_support_format_empty(a);
    la.archive_read_support_filter_gzip(a);
    la.archive_read_support_filter_xz(a);
    la.archive_read_support_filter_bzip2(a);
    la.archive_read_support_filter_zstd(a);
    la.archive_read_support_filter_lz4(a);
    reader.tap_file_ = Descriptor(open_again(fd, archive));
    if (reader.tap_file_.get() < 0) return errno_outcome();
  }
  if (la.archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) {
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

// The fields of the current tar member's headers, read from the tap on first use.
Result<const TarHeaderFields*> ArchiveReader::tar_fields(std::string_view member) {
  if (fields_) return &*fields_;
  if (!tap_) {
    auto tap = TarHeaderTap::open(*la_, tap_file_.get());
    if (!tap) return std::move(tap).error();
    tap_.emplace(std::move(*tap));
  }
  auto fields = tap_->fields_at(la_->archive_read_header_position(a_.get()), member);
  if (!fields) return std::move(fields).error();
  fields_ = std::move(*fields);
  return &*fields_;
}

// The names of a tar member as its pax header stores them, in place of the
// reader's normalised ones. Only a pax header holds such names, so other
// members are not read twice for them.
Status ArchiveReader::take_pax_names(ArchiveMember& m) {
  const int kind = la_->archive_format(a_.get());
  if (kind != ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE && kind != ARCHIVE_FORMAT_TAR_PAX_RESTRICTED) return {};
  auto fields = tar_fields(m.name);
  if (!fields) return std::move(fields).error();
  if ((*fields)->path) {
    m.stored = *(*fields)->path;
    m.name = utf8_lossy(m.stored);
    m.name_error.reset();
  }
  if ((*fields)->link_path && is_link(m.type)) {
    m.link = utf8_lossy(*(*fields)->link_path);
    m.link_error.reset();
  }
  return {};
}

// The zip member's name as stored where it is UTF-8 (a name marked as UTF-8
// must be), else read in code page 437. Zip tools on Linux and macOS write
// UTF-8 names without the mark; a name in code page 437 with letters beyond
// ASCII is almost never also valid UTF-8.
void ArchiveReader::take_zip_name(ArchiveMember& m) {
  if (!zip_names_ || zip_index_ >= zip_names_->size()) return;
  ZipStoredName& stored = (*zip_names_)[zip_index_++];
  m.stored = std::move(stored.bytes);
  m.name_error.reset();
  if (is_valid_utf8(m.stored)) {
    m.name = m.stored;
  } else if (!stored.utf8) {
    m.name = cp437_to_utf8(m.stored);
  } else {
    m.name = utf8_lossy(m.stored);
    m.name_error = "name marked as UTF-8 is not valid UTF-8: " + utf8_bytes_shown(m.stored);
  }
}

Result<std::optional<ArchiveMember>> ArchiveReader::next() {
  const Utf8Ctype ctype;
  struct archive_entry* entry = nullptr;
  const LibArchive& la = *la_;
  const int rc = la.archive_read_next_header(a_.get(), &entry);
  if (rc == ARCHIVE_EOF) return std::optional<ArchiveMember>();
  if (rc < ARCHIVE_WARN) return Outcome::failure(reader_text(la, a_.get()));
  // A name or link the reader could not convert comes with a warning; one
  // that is simply absent comes without.
  const bool warned = rc == ARCHIVE_WARN;
  ArchiveMember m;
  if (const char* raw = la.archive_entry_pathname(entry)) m.stored = raw;
  if (auto name = entry_text(la.archive_entry_pathname_utf8(entry), la.archive_entry_pathname(entry))) {
    m.name = std::move(*name);
  } else if (warned) {
    m.name_error = reader_text(la, a_.get());
  }
  if (format_ == ArchiveFormat::Zip) {
    take_zip_name(m);
    m.type = zip_member_type(la, entry, m.name);
    m.encrypted = la.archive_entry_is_encrypted(entry) != 0;
    m.method = zip_method(la, a_.get());
  } else {
    m.type = tar_member_type(la, entry);
  }
  if (m.type == MemberType::Hardlink) {
    m.link = entry_text(la.archive_entry_hardlink_utf8(entry), la.archive_entry_hardlink(entry));
  } else if (m.type == MemberType::Symlink) {
    m.link = entry_text(la.archive_entry_symlink_utf8(entry), la.archive_entry_symlink(entry));
  }
  if (is_link(m.type) && !m.link && warned) m.link_error = reader_text(la, a_.get());
  m.executable = (la.archive_entry_perm(entry) & kAnyExecuteBit) != 0;
  if (la.archive_entry_size_is_set(entry) && la.archive_entry_size(entry) >= 0) {
    m.size = static_cast<std::uint64_t>(la.archive_entry_size(entry));
  }
  if (format_ == ArchiveFormat::Tar) {
    fields_.reset();
    if (Status ok = take_pax_names(m); !ok) return std::move(ok).error();
  }
  size_ = m.size;
  stored_ = m.stored;
  extents_.reset();
  if (m.size) extents_.emplace(sparse_map(la, entry), *m.size);
  return std::optional<ArchiveMember>(std::move(m));
}

Status ArchiveReader::copy_data(int fd) {
  const Utf8Ctype ctype;
  for (;;) {
    const void* block = nullptr;
    std::size_t n = 0;
    la_int64_t at = 0;
    const int rc = la_->archive_read_data_block(a_.get(), &block, &n, &at);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_EOF) {
      const std::string text = reader_text(*la_, a_.get());
      if (text.find("CRC") != std::string::npos) {
        return Outcome::io(std::make_error_code(std::errc::io_error), "Invalid checksum");
      }
      return Outcome::io(std::make_error_code(std::errc::io_error), text);
    }
    // At the end the offset is the member's length: a hole may end it.
    const auto offset = static_cast<std::uint64_t>(std::max<la_int64_t>(at, 0));
    if (size_ && (offset > *size_ || n > *size_ - offset)) return past_stated_length(stored_, *size_);
    if (rc == ARCHIVE_EOF) {
      if (extents_) {
        if (Status ok = extents_->finish(stored_); !ok) return ok;
      }
      return extend_to(fd, offset);
    }
    if (extents_) {
      if (Status ok = extents_->take(offset, n, stored_); !ok) return ok;
    }
    if (Status ok = write_all_at(fd, static_cast<const char*>(block), n, offset); !ok) return ok;
  }
}

Result<std::uint32_t> ArchiveReader::permission_field(std::string_view member) {
  const Utf8Ctype ctype;
  auto fields = tar_fields(member);
  if (!fields) return std::move(fields).error();
  if (!(*fields)->mode) {
    return Outcome::io(std::make_error_code(std::errc::io_error),
                       fmt::format("invalid permission field in the tar header of {}", member));
  }
  return *(*fields)->mode;
}

}  // namespace korvel
