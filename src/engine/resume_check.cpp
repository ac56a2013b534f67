#include "engine/resume_check.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/resume_seal.h"
#include "engine/state.h"
#include "engine/versions.h"

namespace korvel {

std::optional<FileIdentity> identity_of_open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool continued_on_identity(const ResumeState& saved) { return !saved.seal && saved.part_file; }

std::optional<std::string> not_korvels_state(const ResumeState& saved, std::uint64_t part_length,
                                             const std::optional<FileIdentity>& part) {
  if (continued_on_identity(saved)) {
    // An earlier version's state speaks for the part file it names, and only
    // while that file is the one it was written beside.
    const bool same_file = part && *part == *saved.part_file;
    if (!same_file || (!saved.unknown_size && part_length != saved.size)) return std::string(kEarlierVersionsState);
    return std::nullopt;
  }
  if (auto why = not_sealed_by_korvel(saved)) return why;
  const std::uint64_t written_for = sealed_part_length(saved);
  if (!saved.unknown_size && part_length != written_for) {
    return "was written for a part file of " + std::to_string(written_for) + " bytes, not " +
           std::to_string(part_length);
  }
  return std::nullopt;
}

bool is_own_state_of(std::string_view content, std::string_view url) {
  auto state = parse_resume_state(content, "");
  return state && state->url == url && !not_sealed_by_korvel(*state);
}

std::string not_continued_line(const std::filesystem::path& state_path, std::string_view why) {
  return state_path.string() + " " + std::string(why) + ": starting afresh";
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
  // So does a held date: a state that holds an ETag or a date the server
  // sends no more has nothing left that says the file is the same.
  const bool held_tag = held.etag || saved.version_texts.etag;
  const bool held_date = held.last_modified || saved.version_texts.last_modified;
  const bool dates = held_date && now.texts.last_modified;
  if ((held_tag || held_date) && !(held_tag && now.texts.etag) && !dates) {
    return "the server no longer sends its ETag or Last-Modified";
  }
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
