// The resume-state file: its reader, its atomic writer (a byte-exact pretty
// layout that ends at the closing brace), and the validators taken from a
// probe's response headers.
//
// Error conventions: the reader fails with a one-line Failure text that begins
// with the path ("{path}: {cause}"), never with a partial record; a state file
// that is a symbolic link, no regular file or longer than 16 MiB is refused
// unread with the file layer's Io naming it (is_refused_file). The writer
// returns an Io Outcome; a temporary file it created is removed when a later
// step fails. Neither follows a link at the state file's or temporary's name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "engine/resume_state.h"
#include "platform/file_ops.h"

namespace korvel {

// Reads and checks the file whole. Accepts the object form and the array form.
// An error is a Failure whose message is the reader's text ("{path}: {cause}");
// set-up wraps it with invalid_resume_state.
Result<ResumeState> read_resume_state(const std::filesystem::path& path);

// The saved record a transfer may continue: as read_resume_state, except that
// an empty file holds no record (a crash can leave the first record's name on
// disk without its bytes) and gives nullopt.
Result<std::optional<ResumeState>> read_saved_state(const std::filesystem::path& path);

// Parses resume-state text; `origin` is the path put in front of error texts.
Result<ResumeState> parse_resume_state(std::string_view text, std::string_view origin);

// The longest state file read: a few dozen segments are far below it.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{16} << 20;

// Whether `text` is a state by its grammar alone, as parse_resume_state takes
// it (fields it does not know skipped), whoever sealed it: the seal is not
// looked at, so a state sealed under another key or written by an earlier
// version is one. Empty text is none.
bool is_well_formed_state(std::string_view text);

// The file's bytes for `state` (two-space indentation, no final newline).
// Fails with Io "path contains invalid UTF-8 characters" for such a `dest`.
Result<std::string> serialize_resume_state(const ResumeState& state);

// The state file's mode: its user's alone.
inline constexpr mode_t kStateFileMode = 0600;

// Replaces the state file through a temporary beside it (write_file_atomically),
// flushed to disk unless told otherwise, sealed with the process's key
// (engine/resume_seal.h; a seal `state` holds is replaced) and mode
// kStateFileMode.
Status write_resume_state(const ResumeState& state, const std::filesystem::path& path,
                          Durability durability = Durability::Flushed);

// Validators from the probe's ETag, Last-Modified and Date header texts and the
// host of the response URL. A present but non-strong ETag clears all three.
Validators validators_from_headers(const std::optional<std::string>& etag,
                                   const std::optional<std::string>& last_modified,
                                   const std::optional<std::string>& date,
                                   const std::optional<std::string>& host);

}  // namespace korvel
