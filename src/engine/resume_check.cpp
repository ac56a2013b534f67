#include "engine/resume_check.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/versions.h"

namespace korvel {

namespace {
FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
}  // namespace

std::optional<FileIdentity> identity_of_open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<FileIdentity> identity_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

bool written_for(const ResumeState& saved, const std::optional<FileIdentity>& part) {
  return part && saved.part_file == part;
}

bool segments_tile(const std::vector<SavedSegment>& segments, std::uint64_t total) {
  std::uint64_t expected = 0;
  for (const SavedSegment& s : segments) {
    if (s.start != expected || s.start > s.cursor || s.cursor > s.end || s.start >= s.end) {
      return false;
    }
    expected = s.end;
  }
  return expected == total;
}

std::optional<std::string> remote_file_mismatch(const ResumeState& saved, const RemoteFile& now) {
  if (!now.ranged) return "the server no longer serves ranges of a known size";
  if (now.size != saved.size) return "the size changed";
  if (saved.url != now.url && saved.final_url != now.final_url) return "the URL changed";
  // A held strong tag the server no longer sends vouches for nothing: only a
  // Last-Modified date on both sides can then say the file is the same.
  const Validators& held = saved.validators;
  const bool dates = (held.last_modified || saved.version_texts.last_modified) && now.texts.last_modified;
  if (held.etag && !now.texts.etag && !dates) return "the ETag changed";
  if (another_version(saved.validators, saved.version_texts, now.texts.etag, now.texts.last_modified)) {
    return "the ETag or Last-Modified names another version";
  }
  return std::nullopt;
}

std::uint64_t saved_progress_end(const std::vector<SavedSegment>& segments) {
  std::uint64_t end = 0;
  for (const SavedSegment& s : segments) {
    if (s.cursor > s.start) end = std::max(end, s.cursor);
  }
  return end;
}

}  // namespace korvel
