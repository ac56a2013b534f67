/*
 * Derives the values the engine works with from what a request leaves open, and builds the result
 * records of a download. Zero or empty settings fall back to defaults, and the state and part
 * files are named after the destination. Both result builders start from a fresh record and share
 * the digest formatting, so successes and failures spell a checksum alike.
 */
#include "engine/request.h"

#include <algorithm>

#include "core/filename.h"
#include "core/text.h"

namespace korvel {

DownloadRequest default_download_request() {
  DownloadRequest r;
  r.url = "http://127.0.0.1/";
  r.dest = "download";
  return r;
}

// Returns a reference into `request`, so the request must outlive its use.
const std::string& credentials_origin_url(const DownloadRequest& request) {
  return request.credentials_url.empty() ? request.url : request.credentials_url;
}

// 0 becomes 1, and anything above kMaxConnections becomes that limit.
std::uint32_t clamp_connections(std::uint32_t connections) {
  return std::clamp<std::uint32_t>(connections, 1, kMaxConnections);
}

std::uint64_t effective_min_split(std::uint64_t min_split) {
  return min_split == 0 ? kDefaultMinSplit : min_split;
}

HeaderMap build_header_map(const std::optional<std::map<std::string, std::string>>& pairs) {
  HeaderMap out;
  if (!pairs) return out;
  for (const auto& [name, value] : *pairs) {
    // A cookie header is skipped in whatever letter case it is written, so the map built here
    // carries none from these pairs.
    if (name.size() == 6 && iequals_ascii(name, "cookie")) continue;
    out.set_if_valid(name, value);
  }
  return out;
}

namespace {
// The room names keep for these suffixes (see core/filename.h).
static_assert(kResumeStateSuffix.size() <= kNameSuffixBytes && kPartFileSuffix.size() <= kNameSuffixBytes);

// += appends to the text of the path, where / would add a component: "a.zip" keeps its extension
// and its directory, and the suffix follows it.
std::filesystem::path with_suffix(const std::filesystem::path& dest, std::string_view suffix) {
  std::filesystem::path p = dest;
  p += suffix;
  return p;
}
}  // namespace

std::filesystem::path resume_state_path(const std::filesystem::path& dest) {
  return with_suffix(dest, kResumeStateSuffix);
}

std::filesystem::path part_file_path(const std::filesystem::path& dest) {
  return with_suffix(dest, kPartFileSuffix);
}

namespace {
// The algorithm's name is lowered and stripped of dashes, so "SHA-256" would read "sha256".
void fill_digest(DownloadOutcome& out, const Hash& digest) {
  out.checksum_algo = remove_dashes(ascii_lower(display_name(digest.algo)));
  out.checksum = to_hex(digest.value);
}
}  // namespace

DownloadOutcome download_succeeded(const std::filesystem::path& dest, std::uint64_t bytes,
                                   double elapsed_secs, const std::optional<Hash>& digest) {
  DownloadOutcome out;
  out.files.push_back(dest);
  out.path = dest;
  out.bytes = bytes;
  // A negative or NaN time fails the comparison and becomes 0, which then gives an average of 0
  // instead of a division by zero. 1000 bytes in 4 s give 250.
  out.elapsed_secs = elapsed_secs > 0.0 ? elapsed_secs : 0.0;
  out.avg_speed_bps = out.elapsed_secs > 0.0 ? static_cast<double>(bytes) / out.elapsed_secs : 0.0;
  // Nothing is compared here: passing a digest is what marks the file verified, so the caller must
  // have matched it first.
  if (digest) {
    fill_digest(out, *digest);
    out.verified = true;
  }
  out.exit_code = 0;
  out.ok = true;
  return out;
}

DownloadOutcome download_failed(const Outcome& error, std::uint64_t bytes, double elapsed_secs,
                                const std::optional<Hash>& digest) {
  DownloadOutcome out;
  out.bytes = bytes;
  out.elapsed_secs = elapsed_secs > 0.0 ? elapsed_secs : 0.0;
  out.avg_speed_bps = 0.0;
  out.error = error.text();
  out.exit_code = error.exit_status();
  // The digest is reported just for a failed verification; with another kind of error it is
  // ignored, even when given.
  if (error.kind() == OutcomeKind::VerificationFailed && digest) {
    fill_digest(out, *digest);
    out.verified = false;
  }
  out.ok = false;
  return out;
}

}  // namespace korvel
