#include "postproc/archive_extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/own_names.h"
#include "core/quoted_form.h"
#include "core/text.h"
#include "postproc/archive_paths.h"
#include "postproc/archive_reader.h"
#include "postproc/extraction_room.h"
#include "postproc/gzip_trailer.h"
#include "postproc/link_snapshot.h"
#include "postproc/sevenzip.h"
#include "postproc/staging_dir.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

struct SuffixRow {
  std::string_view suffix;
  ArchiveKind kind;
};

constexpr std::array<SuffixRow, 14> kSuffixes = {{
    {".zip", ArchiveKind::Zip},
    {".tar", ArchiveKind::Tar},
    {".tar.gz", ArchiveKind::Tar},
    {".tgz", ArchiveKind::Tar},
    {".tar.xz", ArchiveKind::Tar},
    {".txz", ArchiveKind::Tar},
    {".tar.bz2", ArchiveKind::Tar},
    {".tbz2", ArchiveKind::Tar},
    {".tbz", ArchiveKind::Tar},
    {".tar.zst", ArchiveKind::Tar},
    {".tzst", ArchiveKind::Tar},
    {".tar.lz4", ArchiveKind::Tar},
    {".dmg", ArchiveKind::DiskImage},
    {".7z", ArchiveKind::SevenZip},
}};

// The fixed messages of one archive format.
struct Flavor {
  ArchiveFormat format;
  std::string_view first_read;  // the reader fails at the start (the zip directory)
  std::string_view later_read;  // the reader fails at a later member
  std::string_view name_read;   // the reader cannot give a member's name
  std::string_view link_read;   // the reader cannot give a link member's target
};

constexpr Flavor kZip{ArchiveFormat::Zip, "Bad ZIP archive: {}", "ZIP entry error: {}", "ZIP entry error: {}",
                      "ZIP entry error: {}"};
constexpr Flavor kTar{ArchiveFormat::Tar, "tar entry error: {}", "tar entry error: {}", "tar path error: {}",
                      "tar link error: {}"};

// The zip methods the extraction reads, by the reader's names for them.
constexpr std::array<std::string_view, 2> kZipMethods = {"uncompressed", "deflation"};

// A zip member the extraction does not read: encrypted, or packed with a
// method other than stored or DEFLATE.
std::optional<Outcome> unsupported_zip_member(const ArchiveMember& m) {
  if (m.encrypted) {
    return Outcome::verification_failed(
        fmt::format("ZIP entry error: encrypted member {} is not supported", m.name));
  }
  if (std::find(kZipMethods.begin(), kZipMethods.end(), m.method) == kZipMethods.end()) {
    return Outcome::verification_failed(
        fmt::format("ZIP entry error: compression method {} of member {} is not supported", m.method, m.name));
  }
  return std::nullopt;
}

Outcome io_error(int err) { return Outcome::io(std::error_code(err, std::system_category())); }

Outcome reader_failure(std::string_view message, std::string_view reader_text) {
  return Outcome::verification_failed(fmt::format(fmt::runtime(message), reader_text));
}

Outcome reader_error(std::string_view message, const Outcome& reader) {
  return reader_failure(message, reader.message());
}

// Reads the members one by one with the flavor's messages.
class MemberWalk {
 public:
  MemberWalk(ArchiveReader reader, const Flavor& flavor) : reader_(std::move(reader)), flavor_(flavor) {}
  Result<std::optional<ArchiveMember>> next() {
    auto m = reader_.next();
    // Io: the archive file itself could not be read.
    if (!m && m.error().kind() == OutcomeKind::Io) return m;
    if (!m) return reader_error(first_ ? flavor_.first_read : flavor_.later_read, m.error());
    first_ = false;
    if (!*m) return m;
    const ArchiveMember& member = **m;
    if (member.name_error) return reader_failure(flavor_.name_read, *member.name_error);
    if (member.link_error) return reader_failure(flavor_.link_read, *member.link_error);
    if (flavor_.format == ArchiveFormat::Zip) {
      if (auto refused = unsupported_zip_member(member)) return std::move(*refused);
    }
    return m;
  }
  ArchiveReader& reader() { return reader_; }
  // A tar member's permission field must parse; its value is not applied.
  Status check_permission_field(const ArchiveMember& m) {
    if (flavor_.format != ArchiveFormat::Tar) return {};
    auto mode = reader_.permission_field(m.name);
    if (!mode) return std::move(mode).error();
    return {};
  }

 private:
  ArchiveReader reader_;
  const Flavor& flavor_;
  bool first_ = true;
};

Result<MemberWalk> open_walk(const fs::path& archive, const Flavor& flavor) {
  auto reader = ArchiveReader::open(archive, flavor.format);
  if (!reader) {
    if (reader.error().kind() == OutcomeKind::Io) return std::move(reader).error();
    return reader_error(flavor.first_read, reader.error());
  }
  return MemberWalk(std::move(*reader), flavor);
}

// The first pass's checks of one member; nothing is written. Returns where
// the member lands.
Result<fs::path> check_member(const ArchiveMember& m, const fs::path& dest) {
  auto out = member_output_path(m.name, dest);
  if (!out) return std::move(out).error();
  if (is_link(m.type)) {
    Status link = check_link_target(m.name, m.link.value_or(""), dest, m.type == MemberType::Hardlink);
    if (!link) return std::move(link).error();
  }
  if (m.type == MemberType::Special) {
    return Outcome::verification_failed(
        fmt::format("Special device/FIFO member forbidden in archive: {}", m.name));
  }
  return out->has_filename() ? *out : out->parent_path();
}

// The members of the first pass by where they land: one name stored twice
// lands twice (the later copy wins), but two different stored names that
// land on one path would lose the first, so the second is refused.
// Directories met again merge and lose nothing.
class Landings {
 public:
  Status add(const fs::path& out, const ArchiveMember& m) {
    const bool directory = m.type == MemberType::Directory;
    auto [it, fresh] = landed_.emplace(out, Landing{m.stored, directory, is_link(m.type)});
    it->second.link = it->second.link || is_link(m.type);
    if (fresh || it->second.stored == m.stored || (directory && it->second.directory)) return {};
    return Outcome::verification_failed(fmt::format("Archive members {} and {} would be written to one path",
                                                    utf8_bytes_shown(it->second.stored), utf8_bytes_shown(m.stored)));
  }
  std::vector<RunPath> paths() const {
    std::vector<RunPath> out;
    for (const auto& [path, landing] : landed_) out.push_back({path, landing.link});
    return out;
  }

 private:
  struct Landing {
    std::string stored;
    bool directory;
    bool link;  // a link is written there
  };
  std::map<fs::path, Landing> landed_;
};

Status make_parent(const fs::path& out) {
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  if (ec) return Outcome::io(ec);
  return {};
}

// A name in the member's directory that no member and no earlier run uses.
fs::path temp_name_beside(const fs::path& out) { return out.parent_path() / extraction_temp_name(); }

// Copies the member's data into a new file under a temporary name beside
// `out` (the fallback where the file system has no unnamed files).
Status write_named(ArchiveReader& reader, const fs::path& out) {
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = temp_name_beside(out);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) return io_error(errno);
  }
  Status copied = reader.copy_data(fd);
  if (::close(fd) != 0 && copied) copied = io_error(errno);
  if (copied && ::rename(temp.c_str(), out.c_str()) != 0) copied = io_error(errno);
  if (!copied) ::unlink(temp.c_str());
  return copied;
}

// Gives the unnamed file `fd` the name `path`; fails with EEXIST when the
// name is taken. Linking by descriptor needs a privilege most users lack;
// the file's entry under /proc does without.
int link_unnamed(int fd, const fs::path& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return -1;
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}

// Puts the finished unnamed file at `out`, replacing what stands there (a
// link is replaced, never followed): straight under its name when that is
// free, else under a temporary name renamed over it.
Status place_unnamed(int fd, const fs::path& out) {
  if (link_unnamed(fd, out) == 0) return {};
  if (errno != EEXIST) return io_error(errno);
  for (int attempt = 0;; ++attempt) {
    const fs::path temp = temp_name_beside(out);
    if (link_unnamed(fd, temp) != 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return io_error(errno);
    }
    if (::rename(temp.c_str(), out.c_str()) == 0) return {};
    const int err = errno;
    ::unlink(temp.c_str());
    return io_error(err);
  }
}

// Writes the member's data into a file with no name in the member's
// directory and links it at `out` only once the data (and its CRC) checked
// out: a failed member never stands under its real name, and whatever ends
// the process midway (an interrupt, a kill) leaves no partial file behind.
// Where the file system has no unnamed files, a named temporary file beside
// `out` takes its place.
Status write_regular(ArchiveReader& reader, const fs::path& out) {
  const int fd = ::open(out.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return write_named(reader, out);
    return io_error(errno);
  }
  Status done = reader.copy_data(fd);
  if (done) done = place_unnamed(fd, out);
  if (::close(fd) != 0 && done) done = io_error(errno);
  return done;
}

// Removes the entry at `out` itself (a link is never followed).
Status remove_entry(const fs::path& out) {
  if (::unlink(out.c_str()) != 0 && errno != ENOENT) return io_error(errno);
  return {};
}

struct CreatedLink {
  fs::path path;
  std::string member;
  std::string target;
};

struct SecondPass {
  std::vector<fs::path> files;
  std::vector<fs::path> executables;
  std::vector<CreatedLink> links;
  std::vector<RenamedMember> renamed;
  std::unordered_set<std::string> renamed_names;  // the names in `renamed`
};

// Notes a member written under a changed name, once however often it is
// stored (one name always lands on one path).
void note_renamed(const ArchiveMember& m, const fs::path& out, SecondPass& pass) {
  if (!member_name_disowned(m.name)) return;
  if (pass.renamed_names.insert(m.name).second) pass.renamed.push_back(RenamedMember{m.name, out});
}

Status write_link(const ArchiveMember& m, const fs::path& out, const fs::path& dest, SecondPass& pass) {
  const std::string target = m.link.value_or("");
  const bool hard = m.type == MemberType::Hardlink;
  if (Status ok = check_link_target(m.name, target, dest, hard); !ok) return ok;
  if (Status ok = make_parent(out); !ok) return ok;
  if (Status ok = remove_entry(out); !ok) return ok;
  // The target names members as they are written.
  std::string stored = written_member_text(target);
  if (hard) {
    auto resolved = join_member_path(dest, dest, stored, DotDotRule::RefuseAfterMissing);
    if (!resolved) return std::move(resolved).error();
    stored = resolved->string();
  }
  if (::symlink(stored.c_str(), out.c_str()) != 0) return io_error(errno);
  pass.links.push_back({out, m.name, target});
  return {};
}

Status write_member(MemberWalk& walk, const ArchiveMember& m, const fs::path& dest, SecondPass& pass) {
  auto out = member_output_path(m.name, dest);
  if (!out) return std::move(out).error();
  if (m.type != MemberType::Special && m.type != MemberType::Other) note_renamed(m, *out, pass);
  switch (m.type) {
    case MemberType::Symlink:
    case MemberType::Hardlink: return write_link(m, *out, dest, pass);
    case MemberType::Directory: {
      std::error_code ec;
      fs::create_directories(*out, ec);
      if (ec) return Outcome::io(ec);
      return {};
    }
    case MemberType::File: {
      if (Status ok = make_parent(*out); !ok) return ok;
      if (Status ok = write_regular(walk.reader(), *out); !ok) return ok;
      if (Status ok = walk.check_permission_field(m); !ok) return ok;
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(*out, ec))) return {};
      pass.files.push_back(*out);
      if (m.executable) pass.executables.push_back(*out);
      return {};
    }
    case MemberType::Special:  // refused by the first pass
    case MemberType::Other: return {};
  }
  return {};
}

// Every link made must still resolve inside the destination now that all
// members stand; one that does not is removed and fails the run.
Status recheck_links(const SecondPass& pass, const fs::path& dest) {
  Status first;
  for (const CreatedLink& link : pass.links) {
    Status ok = check_created_link(link.path, link.member, link.target, dest);
    if (ok) continue;
    ::unlink(link.path.c_str());
    if (first) first = std::move(ok);
  }
  return first;
}

// An error of the system while a member is written names the member and the
// directory it goes into; the run's own refusals name them already, and the
// readers' own texts ("Invalid checksum") stay as they are.
Outcome member_error(const ArchiveMember& m, const fs::path& dest, const Outcome& error) {
  if (error.kind() != OutcomeKind::Io || error.message() != error.io_error().message()) return error;
  return Outcome::io(error.io_error(), fmt::format("cannot extract member {} into {}: {}", utf8_bytes_shown(m.stored),
                                                   dest.string(), error.message()));
}

// The second pass: every member checked again and written, until the first failure.
Status write_members(MemberWalk& walk, const fs::path& dest, SecondPass& pass) {
  for (;;) {
    auto m = walk.next();
    if (!m) return std::move(m).error();
    if (!*m) return {};
    if (Status ok = write_member(walk, **m, dest, pass); !ok) return member_error(**m, dest, ok.error());
  }
}

Result<ExtractOutcome> extract_two_pass(const fs::path& archive, const fs::path& dest, bool delete_archive,
                                        const Flavor& flavor) {
  Landings landings;
  {
    auto walk = open_walk(archive, flavor);
    if (!walk) return std::move(walk).error();
    ExtractionRoom room(dest);
    for (;;) {
      auto m = walk->next();
      if (!m) return std::move(m).error();
      if (!*m) break;
      const ArchiveMember& member = **m;
      auto out = check_member(member, dest);
      if (!out) return std::move(out).error();
      if (Status ok = landings.add(*out, member); !ok) return std::move(ok).error();
      if (member.type == MemberType::File && member.size) {
        if (Status ok = room.claim(member.stored, *member.size, *out); !ok) return std::move(ok).error();
      }
    }
  }
  auto walk = open_walk(archive, flavor);
  if (!walk) return std::move(walk).error();
  const LinkSnapshot before = LinkSnapshot::take(dest, landings.paths());
  SecondPass pass;
  const Status written = write_members(*walk, dest, pass);
  // The links are checked whichever way the pass ended; an escape outranks
  // the pass's own failure.
  Status links = recheck_links(pass, dest);
  if (Status earlier = before.remove_new_escapes(); links && !earlier) links = std::move(earlier);
  if (!links) return std::move(links).error();
  if (!written) return written.error();
  if (delete_archive) {
    std::error_code ignored;
    fs::remove(archive, ignored);
  }
  return ExtractOutcome{true, std::move(pass.files), std::move(pass.executables), std::move(pass.renamed)};
}

}  // namespace

ArchiveKind archive_kind_for(std::string_view name) {
  for (const SuffixRow& row : kSuffixes) {
    if (ends_with_ascii_ci(name, row.suffix)) return row.kind;
  }
  return ArchiveKind::None;
}

Result<ExtractOutcome> extract_zip(const fs::path& archive, const fs::path& destination, bool delete_archive) {
  return extract_two_pass(archive, destination, delete_archive, kZip);
}

Result<ExtractOutcome> extract_tar(const fs::path& archive, const fs::path& destination, bool delete_archive) {
  // An empty file holds not even the end of a tar archive (an archive of no
  // members is 1024 zero bytes at least, compressed or not).
  std::error_code ec;
  if (fs::file_size(archive, ec) == 0 && !ec) {
    return Outcome::verification_failed(
        fmt::format("tar entry error: {} is an empty file, not a tar archive", quoted_form(utf8_lossy(archive.string()))));
  }
  // A gzip-compressed archive is checked whole before anything is written:
  // the tar reader never looks at the gzip trailer.
  if (Status ok = check_gzip_trailer(archive); !ok) return std::move(ok).error();
  return extract_two_pass(archive, destination, delete_archive, kTar);
}

Result<ExtractOutcome> extract_archive(const fs::path& archive, const fs::path& destination,
                                       bool delete_archive) {
  std::error_code ec;
  const fs::path source = fs::canonical(archive, ec);
  if (ec) return Outcome::io(ec, fmt::format("cannot open {}: {}", archive.string(), ec.message()));
  if (!fs::is_regular_file(fs::status(source, ec))) return ExtractOutcome{};
  fs::create_directories(destination, ec);
  const auto not_a_directory = [&](std::error_code e) {
    return Outcome::io(e, fmt::format("cannot extract into {}: {}", destination.string(), e.message()));
  };
  if (ec) return not_a_directory(ec);
  const fs::path dest = fs::canonical(destination, ec);
  if (ec) return not_a_directory(ec);
  const ArchiveKind kind = archive_kind_for(utf8_lossy(source.string()));
  if (kind == ArchiveKind::DiskImage || kind == ArchiveKind::None) return ExtractOutcome{};
  // What a killed extraction into this destination left.
  remove_abandoned_extractions(dest);
  switch (kind) {
    case ArchiveKind::Zip: return extract_zip(source, dest, delete_archive);
    case ArchiveKind::Tar: return extract_tar(source, dest, delete_archive);
    case ArchiveKind::SevenZip: return extract_7z(source, dest);
    case ArchiveKind::DiskImage:
    case ArchiveKind::None: break;
  }
  return ExtractOutcome{};
}

}  // namespace korvel
