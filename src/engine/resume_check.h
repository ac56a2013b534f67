// The checks set-up makes before it continues a transfer from its saved
// state: that the saved segments tile the file, that the state describes the
// same remote file the probe just saw (else the leftovers are not spliced
// into a different file), that it was written for the part file there, and
// that the part file still holds the saved progress.
//
// Error conventions: pure functions; a reason text or nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/resume_state.h"

namespace korvel {

// What the probe of this run says about the remote file.
struct RemoteFile {
  std::string url;        // the request's URL
  std::string final_url;  // the URL that answered the probe
  std::optional<std::uint64_t> size;
  bool ranged = false;    // size known and ranges served
  Validators texts;       // the probe's ETag and Last-Modified texts as sent
};

// The segments start at 0, each starts where the previous ended, each has
// start <= cursor <= end and start < end, and the last ends at `total`.
bool segments_tile(const std::vector<SavedSegment>& segments, std::uint64_t total);

// Why `saved` (a ranged state) is not a state of `now`'s file, or nullopt when
// it is: the transfer must be ranged again with the same size, the URL or the
// final URL must be the saved one, and the probe's ETag and Last-Modified
// texts must not name another version than the saved one (another_version,
// the rule a running transfer applies to its answers). A held strong ETag
// that the probe no longer sees is another version unless both sides have a
// Last-Modified date to compare.
std::optional<std::string> remote_file_mismatch(const ResumeState& saved, const RemoteFile& now);

// The device and inode of the file open at `fd`; of what stands at `path`
// (a link not followed). Nothing when it cannot be told.
std::optional<FileIdentity> identity_of_open(int fd);
std::optional<FileIdentity> identity_at(const std::filesystem::path& path);

// Whether `saved` was written for the part file `part` (its recorded device
// and inode): a record without one, as older versions wrote, speaks for no file.
bool written_for(const ResumeState& saved, const std::optional<FileIdentity>& part);

// The end of the saved progress: the largest cursor of a segment that holds
// bytes (0 when none does).
std::uint64_t saved_progress_end(const std::vector<SavedSegment>& segments);

}  // namespace korvel
