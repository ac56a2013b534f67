// The pieces of a URL's path, as the reference parsers of the site resolvers
// read project and formula pages ("/project/requests/2.31.0/").
//
// Error conventions: never fails; a text that is no absolute URL gives nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The non-empty "/"-separated pieces of the text, in order.
std::vector<std::string> path_pieces(std::string_view path);

// path_pieces of an absolute URL's path (query and fragment left out).
std::optional<std::vector<std::string>> url_path_pieces(std::string_view url);

}  // namespace korvel
