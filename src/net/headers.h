// Header helpers of the network layer: header text maps (name text to value text,
// one value per name, names compared exactly) turned into request headers and back,
// the headers of a browser-like probe, the SHA-256 digest hinted by ETag-like
// headers, and the file name of a content-disposition header.
//
// Error conventions: nothing here fails; invalid entries are skipped, malformed
// escapes are copied and unusable values give nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/header_map.h"
#include "net/regex.h"

namespace korvel {

using HeaderTextMap = std::unordered_map<std::string, std::string>;

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";

// The headers a request sends: entries with an invalid name or a value holding
// control characters are skipped; names are folded to lower case and a later
// entry replaces an earlier one of the same folded name.
HeaderMap request_header_map(const HeaderTextMap& headers);

// A response's headers as a text map: lower-case names, the last value of a
// repeated header, and the empty text for a value that is not visible ASCII.
HeaderTextMap header_text_map(const HeaderMap& response_headers);

// "User-Agent" (the browser identification), "Accept-Encoding: identity", then
// the extra entries (replacing entries of exactly the same name).
HeaderTextMap browser_user_agent_headers(const HeaderTextMap& extra);

// The first run of exactly 64 hex digits not touching a letter, digit or
// underscore, in lower case.
std::optional<std::string> digest_from_etag(std::string_view text);
// digest_from_etag of "x-linked-etag", then "etag", then "x-checksum-sha256".
std::optional<std::string> etag_digest(const HeaderTextMap& headers);

// %XX escapes decoded, everything else copied; the bytes read as UTF-8 with
// invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The file name of a content-disposition value (filename* wins over filename),
// percent-decoded, cut to its last "/" piece and made safe; nullopt when none.
std::optional<std::string> content_disposition_filename(const std::optional<std::string>& value);

// Built-in patterns, compiled once on first use.
const Regex& filename_star_regex();
const Regex& filename_regex();
const Regex& content_range_regex();  // group 1: the total length

}  // namespace korvel
