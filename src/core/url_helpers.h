// URL helpers shared by target classification, the transfer road and the
// package installs: the host of a URL, domain matching, streaming-site and
// image URL recognition and the download extension of a URL.
//
// Error conventions: pure functions; a text that is not a usable URL simply
// gives no host (nullopt) and therefore matches nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

// The host of an absolute URL ("//host/..." is read as https), lower-cased,
// international names in their ASCII form, IPv6 in brackets, trailing dots
// removed. Nothing for unparsable URLs and URLs without a host.
std::optional<std::string> url_host(std::string_view url);

// Whether `host` equals one of the domains or is a subdomain of one.
bool host_matches_any(std::string_view host, std::span<const std::string_view> domains);

// Whether the URL's host is a known video, music or social-media site.
bool is_streaming_site_url(std::string_view url);

// Whether the URL points at a known image host.
bool is_image_url(std::string_view url);

// The download extension of the URL's last path segment (".zip", ".gz", ...),
// lower-case with its dot, or nothing when it is not in the table.
std::optional<std::string> known_url_extension(std::string_view url);

// The fixed host lists, exposed for callers that show or test them.
std::span<const std::string_view> streaming_site_domains();
std::span<const std::string_view> image_host_domains();
std::span<const std::string_view> download_extensions();

}  // namespace korvel
