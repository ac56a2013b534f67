// The two URL questions the engine's own records ask: is a text an absolute URL,
// and what is its host. Answered through libcurl's URL parser, the same parser
// that later sends the requests.
//
// Error conventions: check_absolute_url returns the reason a text is not an
// absolute URL as a one-line text; url_host_of returns nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// nullopt when `text` is an absolute URL with a scheme; otherwise why not.
std::optional<std::string> check_absolute_url(std::string_view text);

// The host of an absolute URL (as the parser writes it), or nullopt when the
// text does not parse or names no host.
std::optional<std::string> url_host_of(std::string_view text);

}  // namespace korvel
