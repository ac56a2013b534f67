// Whether a text is an absolute URL, as the resume-state reader asks of its URL
// fields. Answered through libcurl's URL parser, the same parser that later
// sends the requests. (The host of a URL: url_host in core/url_helpers.h.)
//
// Error conventions: the reason a text is not an absolute URL, as one line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// nullopt when `text` is an absolute URL with a scheme; otherwise why not.
std::optional<std::string> check_absolute_url(std::string_view text);

}  // namespace korvel
