#include "engine/resume_check.h"

#include <algorithm>

#include "engine/versions.h"

namespace korvel {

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
