// Checking a file against an expected digest, given by the caller or found in a
// checksum file beside it (GNU "digest  name" lines and BSD "ALGO (name) = digest"
// lines), and the reading of such files.
//
// Error conventions: only digesting the checked file can fail (an Io Outcome
// from compute_digests). A mismatch is matched == false, not an error.
// Checksum files that are missing, unreadable or hold no usable entry are
// skipped without a message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "core/regex.h"
#include "postproc/file_digests.h"

namespace korvel {

struct ExpectedChecksum {
  ChecksumAlgorithm algorithm = ChecksumAlgorithm::sha256;
  std::string hex;  // the caller's text unchanged, or a file entry lower-cased
  bool operator==(const ExpectedChecksum&) const = default;
};

enum class ChecksumSource : std::uint8_t { Given = 0, ChecksumFile = 1, NoneFound = 2 };

struct ChecksumVerification {
  std::string actual;                   // computed, lower-case hex; empty when none expected
  std::optional<std::string> expected;  // untrimmed, as given or as read
  bool matched = false;
  ChecksumSource source = ChecksumSource::NoneFound;
  ChecksumAlgorithm algorithm = ChecksumAlgorithm::sha256;
};

// Digests the file with the expected algorithm and compares (trimmed, ASCII
// case folded). Without an expected digest the checksum files beside the file
// are searched; when none has an entry the file is not read at all.
Result<ChecksumVerification> verify_checksum(const std::filesystem::path& file,
                                             const std::optional<ExpectedChecksum>& expected);

// Tries NAME.sha256, NAME.sha256sum, NAME.sha512, NAME.md5 (an entry for
// another name accepted when none names the file), then sha256sums.txt,
// SHA256SUMS, checksums.txt and SHASUMS256.txt (an entry for the file only).
std::optional<ExpectedChecksum> find_checksum_file(const std::filesystem::path& file);

// The first entry of the text (BSD form tried before GNU form on each line)
// whose listed name ends in `name`; any name when none is given. A text of
// one relevant line may also be a lone digest. A UTF-8 byte-order mark at the
// start of the text is dropped.
std::optional<ExpectedChecksum> parse_checksum_file(std::string_view text,
                                                    const std::optional<std::string>& name);

// The BSD line pattern, compiled once on first use.
const Regex& bsd_checksum_regex();

}  // namespace korvel
