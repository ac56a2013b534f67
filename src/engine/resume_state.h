// The resume-state record: what the ".krv.json" file beside a destination holds
// (ResumeState with its SavedSegment list, Validators and expected checksum).
// The records are plain values; the file's reader and writer are in
// engine/state.h.
//
// Conventions: URLs are held as their absolute URL text; `size` is 0 and the
// segment list empty in a record marked `unknown_size`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.h"
#include "engine/hash.h"

namespace korvel {

// One range of the file as saved: bytes [start, cursor) are on disk, the range
// ends before `end`; `digest` is the CRC-32 of those bytes (engine/row_digest.h),
// 0 for none.
struct SavedSegment {
  std::uint64_t start = 0;
  std::uint64_t cursor = 0;
  std::uint64_t end = 0;
  std::uint32_t digest = 0;

  bool operator==(const SavedSegment&) const = default;
};

// Cache validators of the file as first seen. `etag` is a strong tag with its
// quotes; `etag_host` (the host that sent it) is present only with `etag`.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> etag_host;
  std::optional<std::string> last_modified;

  bool operator==(const Validators&) const = default;
};

// Which part file an earlier version's record was written beside: its device
// and inode (read, never written: states are sealed now, engine/resume_seal.h).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

inline constexpr std::uint32_t kResumeStateVersion = 1;

struct ResumeState {
  std::uint32_t version = kResumeStateVersion;
  std::string url;        // absolute URL text
  std::string final_url;  // absolute URL text
  std::filesystem::path dest;
  std::uint64_t size = 0;
  Validators validators;
  std::optional<std::string> validator;  // older form; read and converted, never written
  std::vector<SavedSegment> segments;
  std::optional<std::string> content_type;
  std::optional<Hash> checksum;
  bool used_agent_fallback = false;
  bool final_get = false;
  bool browser_like = false;
  bool unknown_size = false;
  std::optional<std::string> suggested_name;
  // The ETag and Last-Modified texts of the answer that gave the transfer its
  // version, as sent (a weak ETag too; `etag_host` stays empty): a later run
  // compares them with its probe's. Absent from older files.
  Validators version_texts;
  // korvel's keyed digest over the other fields (engine/resume_seal.h): only a
  // record that carries it is continued. Absent from older files.
  std::optional<std::string> seal;
  // Which key sealed it (engine/resume_seal.h): tells a state of another
  // home from one altered. Absent from older files.
  std::optional<std::string> key_id;
  // The part file an earlier version's unsealed record names.
  std::optional<FileIdentity> part_file;

  bool operator==(const ResumeState&) const = default;
};

// Failure "invalid resume state: {message}".
Outcome invalid_resume_state(std::string_view message);

}  // namespace korvel
