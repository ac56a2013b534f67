// The seal of a resume state: what tells a state korvel wrote from any other.
// Every state korvel writes carries a keyed digest (HMAC-SHA-256) over its
// fields, the part file's length among them, under a secret kept in korvel's
// home (platform/secret_file.h: made once, mode 0600). The seal travels with
// the state file, so a pair of files copied or moved together (to another
// directory, another file system, a disk attached again) is still korvel's;
// nobody without the secret can make one, so a pair put beside a download by
// a server, an archive or another user, whatever it claims, is not.
//
// The key of the process is loaded once, at its first use, by the loader the
// application installs (from its home); without one there is no key: states
// are written unsealed and none is continued.
//
// Error conventions: nothing here fails; a state that cannot be judged is
// not korvel's, with the reason as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/resume_state.h"

namespace korvel {

inline constexpr std::size_t kResumeKeyBytes = 32;
// The key's file in korvel's home.
inline constexpr std::string_view kResumeKeyFileName = "resume.key";

// The process's key: the secret, or why there is none.
struct ResumeKey {
  std::string secret;    // kResumeKeyBytes bytes; empty when there is no key
  std::string unusable;  // why there is none ("{path} is a symbolic link")
};

// The key kept in `file`, made there when nothing is there.
ResumeKey resume_key_in(const std::filesystem::path& file);

// How this process finds its key; replaces the loader and the key it loaded.
void install_resume_key_loader(std::function<ResumeKey()> loader);
// The process's key, loaded at the first call after a loader was installed.
// Safe to call from several threads.
std::shared_ptr<const ResumeKey> resume_key();

// The part file's length a state is written for: its size for a ranged
// state, 0 for a single stream's (which restarts whatever the file holds).
std::uint64_t sealed_part_length(const ResumeState& state);

// "hmac-sha256:{64 lower-case hex digits}" over the fields of `state` (its
// own seal aside) under `secret`.
std::string seal_of(const ResumeState& state, std::string_view secret);

// `state` with the process key's seal; without a key, with none.
ResumeState with_seal(ResumeState state);

// Why `saved` is not a state korvel wrote, or nullopt when its seal is the
// process key's: "was not written by korvel", or "cannot be checked: {why
// there is no key}". The comparison takes the same time wherever it differs.
std::optional<std::string> not_sealed_by_korvel(const ResumeState& saved);

}  // namespace korvel
