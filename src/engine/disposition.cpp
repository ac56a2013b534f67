/*
 * Gets a file name out of a Content-Disposition value in two separate ways.
 * filename_from_disposition cuts the text with disposition_param and goes on to the URL when that
 * gives nothing. content_disposition_filename matches the two regexes and passes what they capture
 * through filename_from_raw. Both try the starred form first and move on to the plain one when it
 * yields no name.
 */
#include "engine/disposition.h"

#include "core/filename.h"
#include "core/text.h"
#include "core/url.h"

namespace korvel {
namespace {

// ---- the engine probe's rule ----

// The text after `key` up to the next ";", trimmed, without surrounding quotes.
std::optional<std::string_view> disposition_param(std::string_view value, std::string_view key) {
  auto at = value.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(at + key.size());
  // Without a ";" find gives npos, and substr then keeps the whole rest.
  rest = rest.substr(0, rest.find(';'));
  rest = trim_unicode(rest);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return rest;
}

// ---- the URL probe's rule ----

constinit LazyRegex kFilenameStar(
    R"re((?i)filename\*\s*=\s*([A-Za-z0-9_\-]+)?'[^']*'(?:"([^"]+)"|([^;\s]+)))re",
    "filename* regex must compile");
// A quoted name may be empty (filename=""): it names nothing, and the URL's
// name is used, never the quotes themselves.
constinit LazyRegex kFilename(R"re((?i)filename\s*=\s*(?:"([^"]*)"|'([^']*)'|([^;\s]+)))re",
                              "filename regex must compile");

// Decode, keep the last "/" piece, make it safe; nullopt for an empty piece.
std::optional<std::string> filename_from_raw(std::string_view raw) {
  // Decoding comes before the cut, so an encoded slash separates too: "a%2Fb.txt" becomes
  // "a/b.txt" and then "b.txt".
  std::string decoded = percent_decode(raw);
  std::string_view piece = trim_unicode(decoded);
  if (auto slash = piece.rfind('/'); slash != std::string_view::npos) piece.remove_prefix(slash + 1);
  if (piece.empty()) return std::nullopt;
  return sanitize_filename(piece);
}

}  // namespace

std::string filename_from_disposition(const std::optional<std::string>& disposition, std::string_view url) {
  if (disposition) {
    if (auto starred = disposition_param(*disposition, "filename*=")) {
      // In "UTF-8''a%20b.txt" the quotes are at 5, so the name starts at 7 and decodes to "a
      // b.txt". Without them the plain form is tried, whose key cannot match inside "filename*=".
      auto quotes = starred->find("''");
      if (quotes != std::string_view::npos) return percent_decode(starred->substr(quotes + 2));
    }
    if (auto plain = disposition_param(*disposition, "filename=")) {
      if (!plain->empty()) return std::string(*plain);
    }
  }
  if (auto path = library_url_part(url, UrlPart::Path); path && path->starts_with("/")) {
    std::string_view p(*path);
    // The leading "/" checked above means rfind always finds one. "/x/b%20c.zip" gives "b c.zip",
    // while "/x/" has an empty last segment and ends at the fixed name.
    std::string_view last = p.substr(p.rfind('/') + 1);
    if (!last.empty()) return percent_decode(last);
  }
  return "download";
}

const Regex& filename_star_regex() { return kFilenameStar.get(); }
const Regex& filename_regex() { return kFilename.get(); }

std::optional<std::string> content_disposition_filename(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  const std::string& v = *value;
  if (auto m = filename_star_regex().search(v)) {
    auto raw = m->group(2) ? m->group(2) : m->group(3);
    std::string_view trimmed = raw ? trim_unicode(*raw) : std::string_view();
    if (!trimmed.empty()) {
      // A starred value that ends in "/" leaves no piece, so the plain form still gets its turn.
      if (auto name = filename_from_raw(trimmed)) return name;
    }
  }
  if (auto m = filename_regex().search(v)) {
    // Only the alternative that matched has a group: double-quoted, single-quoted or bare. An
    // empty quoted value still sets its group, so the later groups are not tried and the result is
    // nullopt.
    std::optional<std::string_view> raw = m->group(1);
    if (!raw) raw = m->group(2);
    if (!raw) raw = m->group(3);
    std::string_view trimmed = raw ? trim_unicode(*raw) : std::string_view();
    if (!trimmed.empty()) return filename_from_raw(trimmed);
  }
  return std::nullopt;
}

}  // namespace korvel
