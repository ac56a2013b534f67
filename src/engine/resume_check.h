// The checks set-up makes before it continues a transfer from its saved
// state: that the saved segments tile the file, that the state describes the
// same remote file the probe just saw (else the leftovers are not spliced
// into a different file), that korvel wrote it (its seal, engine/resume_seal.h)
// and that the part file beside it has the length it was written for.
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
// the rule a running transfer applies to its answers). A held ETag or date
// that the probe no longer sees vouches for nothing: when none of those held
// is sent now, the file is taken for another one; a held strong ETag that the
// probe no longer sees is another version unless both sides have a
// Last-Modified date to compare.
std::optional<std::string> remote_file_mismatch(const ResumeState& saved, const RemoteFile& now);

// The device and inode of the file open at `fd`; nothing when it cannot be told.
std::optional<FileIdentity> identity_of_open(int fd);

// Whether `saved` is an earlier version's state, which carries no seal but
// names its part file by device and inode.
bool continued_on_identity(const ResumeState& saved);

// Why the saved state `saved`, beside a part file of `part_length` bytes
// whose identity is `part`, is not one korvel wrote for that part file, as the
// words after the state file's name ("was not written by korvel", "was sealed
// under another korvel home", "was written by an earlier version of korvel");
// nullopt when it is. A sealed state: neither the place nor the identity of
// the files counts, a pair copied or moved together stays korvel's, a pair
// made by anyone else never is. An earlier version's unsealed state is
// continued as that version did, while the part file is the one it names
// (continued_on_identity); what it claims is then taken as the file holds it.
std::optional<std::string> not_korvels_state(const ResumeState& saved, std::uint64_t part_length,
                                             const std::optional<FileIdentity>& part = std::nullopt);

// Whether `content` is a state korvel wrote (sealed with the process's key)
// for a download of `url`.
bool is_own_state_of(std::string_view content, std::string_view url);

// The line said when set-up does not continue the state at `state_path`:
// "{state_path} {why}: starting afresh".
std::string not_continued_line(const std::filesystem::path& state_path, std::string_view why);

// The end of the saved progress: the largest cursor of a segment that holds
// bytes (0 when none does).
std::uint64_t saved_progress_end(const std::vector<SavedSegment>& segments);

}  // namespace korvel
