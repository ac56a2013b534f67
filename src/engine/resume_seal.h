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
  std::string remedy = {};  // what makes one usable, when there is none
  std::string notice = {};  // what loading it mended ("... its mode is now 0600")
  std::string id = {};      // key_id_of(secret), set by resume_key()
};

// The key kept in `file`, made there when nothing is there; one of its user's
// with loose mode bits is given mode 0600 first (its notice says so).
ResumeKey resume_key_in(const std::filesystem::path& file);

// The public name of a key: 16 hex digits of a keyed digest, which tell
// states of one key from those of another and nothing of the secret.
std::string key_id_of(std::string_view secret);

// How this process finds its key; replaces the loader and the key it loaded.
void install_resume_key_loader(std::function<ResumeKey()> loader);
// The process's key, loaded at the first call after a loader was installed;
// while there is none, every call asks the loader again (a home that was
// read-only or full may take one later). Safe to call from several threads.
std::shared_ptr<const ResumeKey> resume_key();
// What loading the key mended, once: the next calls give nothing.
std::optional<std::string> take_resume_key_notice();

// Why the key cannot be used, with what to do: "{unusable} ({remedy})".
std::string unusable_key_text(const ResumeKey& key);

// The part file's length a state is written for: its size for a ranged
// state, 0 for a single stream's (which restarts whatever the file holds).
std::uint64_t sealed_part_length(const ResumeState& state);

// "hmac-sha256:{64 lower-case hex digits}" over the fields of `state` (its
// own seal and key id aside; the digest of every segment's bytes among them)
// under `secret`.
std::string seal_of(const ResumeState& state, std::string_view secret);

// `state` with the process key's seal and key id; without a key, with
// neither. An earlier version's part file identity is never written again.
ResumeState with_seal(ResumeState state);

inline constexpr std::string_view kEarlierVersionsState = "was written by an earlier version of korvel";

// Why `saved` is not a state korvel wrote with this key, or nullopt when its
// seal is the process key's: "was written by an earlier version of korvel"
// (sealed by this key before segments carried digests), "was sealed under
// another korvel home" (another key's id), "was not written by korvel"
// (no seal, or one altered or made up), or "cannot be checked: {why there
// is no key} ({remedy})". The comparison takes the same time wherever it
// differs.
std::optional<std::string> not_sealed_by_korvel(const ResumeState& saved);

}  // namespace korvel
