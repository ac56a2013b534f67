// The URL text helpers of every layer. Absolute-URL parsing for the network layer
// and the download road (through libcurl's URL API, with the browser-style
// leniency the callers expect: surrounding blanks dropped, tabs and line breaks
// removed, "http:host" read as "http://host"); the engine's strict check of a
// stored URL and the parts libcurl reads from a URL as it stands; the pieces of a
// URL's path as the site resolvers read them; percent decoding; and the masking of
// the password in a URL or proxy text before it appears in a message, a record
// or the history. (Host matching and the site tables: core/url_helpers.h.)
//
// Error conventions: parse_absolute_url returns a UrlParseFailure naming why the
// text is not an absolute URL; the callers turn it into their own Outcome.
// check_absolute_url returns the reason as one line. The other helpers never
// fail: a text that is no URL gives nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel {

struct ParsedUrl {
  std::string text;      // the normalized URL text
  std::string scheme;    // lower case
  std::string host;      // lower case; IPv6 literals keep their brackets; empty when none
  std::optional<std::uint16_t> port;  // explicit port only
  std::string user;      // percent-encoded as written
  std::string password;  // percent-encoded as written
  std::string path_and_query;  // path, query and fragment as written ("/" at least for hosts)

  bool has_host() const { return !host.empty(); }
  // The explicit port, or the scheme's well-known one (0 when unknown).
  std::uint16_t port_or_default() const;
};

enum class UrlParseError : std::uint8_t {
  RelativeWithoutBase,  // the text has no scheme
  NoHost,               // a scheme but no host where one is needed
  Invalid,              // anything else (bad host, bad port, bad characters)
};

struct UrlParseFailure {
  UrlParseError kind = UrlParseError::Invalid;
  std::string message;  // one line, e.g. "relative URL without a base"
};

using UrlParse = std::variant<ParsedUrl, UrlParseFailure>;

// Parses `text` as an absolute URL. A URL of a hierarchical scheme whose text
// holds no host (e.g. "localhost:8080", read as scheme "localhost") is NoHost.
UrlParse parse_absolute_url(std::string_view text);

// A Location value read against the URL that sent it: an absolute reference
// as it is, a relative one ("/blobs/x", "../y", "?q") joined to `base` the way
// browsers do. nullopt when `base` is not absolute or the join fails.
// `encode_reference`: an absolute reference holding bytes a URL may not hold
// (blanks, ...) is percent-encoded (the shared clients); without it such a
// reference fails (the engine's client, which follows its redirects itself).
// A relative reference is encoded by the join either way.
std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference,
                                                 bool encode_reference = true);

// Length of the scheme at the start of `text` (letters, then letters, digits,
// "+", "-", "."; before a ":"), or 0 without one.
std::size_t url_scheme_length(std::string_view text);
// Whether a lower-case scheme is one of the web schemes browsers read leniently
// (http, https, ws, wss, ftp).
bool is_special_scheme(std::string_view scheme);

// nullopt when `text` is an absolute URL with a scheme as libcurl reads it
// (unchanged, no leniency), otherwise why not. The resume-state reader's check.
std::optional<std::string> check_absolute_url(std::string_view text);

// One part of `url` as libcurl reads the text as it stands (schemes it does not
// know accepted; `allow_space`: blanks inside kept); nullopt when libcurl cannot
// read the text (or it holds a NUL) or the URL has no such part.
enum class UrlPart : std::uint8_t { Host, Path };

// The origin of an absolute URL with a host, as libcurl reads the text: lower-case
// scheme and host and the port (the scheme's default when none is written);
// nullopt without a host or for a scheme without a known default port.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(std::string_view url);
std::optional<std::string> library_url_part(std::string_view url, UrlPart part, bool allow_space = false);

// The non-empty "/"-separated pieces of the text, in order.
std::vector<std::string> path_pieces(std::string_view path);
// path_pieces of an absolute URL's path (query and fragment left out), as the
// site resolvers read project and formula pages ("/project/requests/2.31.0/").
std::optional<std::vector<std::string>> url_path_pieces(std::string_view url);

// %XX escapes decoded (a malformed "%" copied as it is), everything else copied;
// the bytes read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// `text` with the password of a "user:password@" part replaced by "***"; works on
// full URLs and on scheme-less "user:password@host:port" proxy texts alike.
std::string mask_url_credentials(std::string_view text);

// A URL text as users are shown it: a text that begins with a scheme and "://"
// (blanks before it allowed) gets mask_url_credentials; any other text (a search
// phrase, a site reference) is returned unchanged.
std::string masked_url_text(std::string_view text);

}  // namespace korvel
