// libarchive, loaded the first time an archive is opened rather than linked:
// the library and what it pulls in (XML, ICU, the C++ runtime, compressors)
// would otherwise be mapped and relocated by every run, including the many
// that only download.
//
// Error conventions: load_libarchive returns the table, or a Failure Outcome
// naming the library or the missing function; the result is kept for the
// life of the process, failure included.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "core/outcome.h"

namespace korvel {

// The libarchive functions the archive reader calls.
#define KORVEL_LIBARCHIVE_FUNCTIONS(X)                                                   \
  X(archive_read_new) X(archive_read_free) X(archive_read_open_fd)                       \
  X(archive_read_next_header) X(archive_read_data) X(archive_error_string)               \
  X(archive_errno) X(archive_read_support_format_zip_seekable)                           \
  X(archive_read_support_format_zip_streamable) X(archive_read_support_format_tar)       \
  X(archive_read_support_format_gnutar) X(archive_read_support_format_empty)             \
  X(archive_read_support_filter_gzip) X(archive_read_support_filter_xz)                  \
  X(archive_read_support_filter_bzip2) X(archive_read_support_filter_zstd)               \
  X(archive_read_support_filter_lz4) X(archive_entry_pathname_utf8)                      \
  X(archive_entry_pathname) X(archive_entry_filetype) X(archive_entry_hardlink)          \
  X(archive_entry_hardlink_utf8) X(archive_entry_symlink) X(archive_entry_symlink_utf8)  \
  X(archive_entry_is_encrypted) X(archive_format_name) X(archive_read_header_position)     \
  X(archive_read_support_format_raw) X(archive_entry_perm) X(archive_format)              \
  X(archive_read_data_block) X(archive_entry_size) X(archive_entry_size_is_set)         \
  X(archive_entry_sparse_reset) X(archive_entry_sparse_next)

struct LibArchive {
#define KORVEL_LIBARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  KORVEL_LIBARCHIVE_FUNCTIONS(KORVEL_LIBARCHIVE_MEMBER)
#undef KORVEL_LIBARCHIVE_MEMBER
};

Result<const LibArchive*> load_libarchive();

}  // namespace korvel
