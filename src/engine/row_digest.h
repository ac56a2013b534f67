// The digest of a row's bytes: CRC-32 (zlib's, the gzip CRC) of the bytes from the row's
// start to its committed offset, kept as the bytes are committed and saved
// with each segment of the resume state, so that a later run continues only
// bytes that are still what was written.
//
// CRC-32 because it is kept at the pace of the download on the executor
// thread (ISA-L's, with the processor's carry-less multiply, runs at about
// 12 GB/s here, zlib's at 2: a quarter of a loopback download's time) and
// because two rows' digests join without their bytes
// (crc32_combine): rows joined at resume or turned into one stream keep
// theirs. It guards against bytes changed by accident (a copy taken while
// the download ran, a backup restored from two moments, lost writes); the
// seal over the state keeps anyone else from writing digests to match.
//
// Error conventions: the digests cannot fail; the check's reads fail with
// the part file's Io ("cannot read {path}: {cause}").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "engine/resume_state.h"

namespace korvel {

// The digest of no bytes.
inline constexpr std::uint32_t kEmptyRowDigest = 0;

// `digest` of some bytes followed by `bytes`.
std::uint32_t extend_row_digest(std::uint32_t digest, std::string_view bytes);

// The digest of the bytes of `before` followed by the `after_length` bytes of `after`.
std::uint32_t join_row_digests(std::uint32_t before, std::uint32_t after, std::uint64_t after_length);

// What the part file holds for the saved segments.
struct SavedBytes {
  std::vector<SavedSegment> segments;  // cursors and digests that are true of the file
  std::uint64_t fetched_again = 0;     // bytes claimed by the state that are not
};

// Reads [start, cursor) of every segment from the part file open at `fd`
// (named `path` in errors). Checked: a segment whose bytes do not match its
// digest goes back to its start (its bytes are fetched again); the others
// stay. Not checked (a state whose bytes carry no digests, continued on other
// grounds): every segment gets the digest of what the file holds.
enum class DigestUse { Check, Take };
Result<SavedBytes> read_saved_bytes(int fd, const std::filesystem::path& path,
                                    std::vector<SavedSegment> segments, DigestUse use);

}  // namespace korvel
