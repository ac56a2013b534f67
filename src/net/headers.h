// Header helpers of the network layer: the headers of a browser-like probe and
// the SHA-256 digest hinted by ETag-like headers. (The header maps themselves:
// engine/header_map.h; the file name of a content-disposition header:
// engine/disposition.h; the total of a content-range: engine/content_range.h.)
//
// Error conventions: nothing here fails; unusable values give nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/header_map.h"

namespace korvel {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";

// "User-Agent" (the browser identification), "Accept-Encoding: identity", then
// the extra entries (replacing entries of exactly the same name).
HeaderTextMap browser_user_agent_headers(const HeaderTextMap& extra);

// The first run of exactly 64 hex digits not touching a letter, digit or
// underscore, in lower case.
std::optional<std::string> digest_from_etag(std::string_view text);
// digest_from_etag of "x-linked-etag", then "etag", then "x-checksum-sha256".
std::optional<std::string> etag_digest(const HeaderTextMap& headers);

}  // namespace korvel
