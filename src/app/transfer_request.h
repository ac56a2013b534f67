// The engine request of one direct download, made from the download options of
// the command line: the URL, rate limit, expected checksum, extra headers and
// cookie, mirrors, connection count and the resume flag. Everything is
// validated here, before any network access or file is touched.
//
// Error conventions: every refused option is a Usage outcome with the message
// users see ("invalid download URL {}: {}" with a URL password masked, "Empty rate string",
// "Unparseable rate specification: '{}'", "invalid checksum {}: expected
// [algo:]<hex>", "invalid --header {}: expected 'Name: Value'", "invalid
// --header {}: empty header name"). Invalid mirrors are dropped silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_record.h"
#include "core/outcome.h"
#include "engine/request.h"

namespace korvel {

// The rate limit of --limit-rate: absent without the option or for a rate that
// switches the limit off; a positive rate rounded half away from zero, at
// least 1, saturating at the largest count.
Result<std::optional<std::uint64_t>> rate_limit_from_option(const std::optional<std::string>& text);

// The --header entries split into header pairs and the cookie they carry.
struct HeaderEntries {
  std::map<std::string, std::string> pairs;  // exact name text -> value
  std::optional<std::string> cookie;         // the last "Cookie:" entry's value
};
Result<HeaderEntries> parse_header_entries(const std::vector<std::string>& entries);

// The command line's download options, all the request builder reads of it.
struct DownloadOptions {
  std::optional<std::string> limit_rate;
  std::optional<std::string> checksum;
  std::vector<std::string> headers;  // --header entries as given
  std::optional<std::string> cookies;
  std::vector<std::string> mirrors;
  std::optional<std::string> proxy;
  std::optional<std::string> doh_endpoint;
  std::int64_t connections = 16;
};
DownloadOptions download_options(const Cli& cli);

// Whether the resume-state file exists and then the part file as well.
bool resume_files_present(const std::filesystem::path& dest);

// The request for `url` into `dest` with the given options. `given_url` is
// the target as the user typed it when the probe led to `url` (empty: `url`):
// the credentials of --header and --cookies go only to its origin, so a
// redirect to another origin never receives them.
Result<DownloadRequest> build_download_request(std::string_view url, const DownloadOptions& given,
                                               const std::filesystem::path& dest,
                                               TransferOptions options,
                                               std::string_view given_url = {});

}  // namespace korvel
