/*
 * Cuts a path, or the path of an absolute URL once its query and fragment are gone, into the
 * pieces that the reference parsers read.
 */
#include "net/sites/url_path.h"

#include <variant>

#include "core/url.h"

namespace korvel {

std::vector<std::string> path_pieces(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    // A slash at position 0 means an empty piece, which is dropped: "/project//requests/" gives
    // "project" and "requests".
    if (slash != 0) out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::vector<std::string>> url_path_pieces(std::string_view url) {
  const UrlParse parsed = parse_absolute_url(url);
  const auto* u = std::get_if<ParsedUrl>(&parsed);
  if (!u) return std::nullopt;
  const std::string_view path_and_query = u->path_and_query;
  return path_pieces(path_and_query.substr(0, path_and_query.find_first_of("?#")));
}

}  // namespace korvel
