#include "core/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/text.h"

namespace korvel {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Drops leading and trailing C0 controls and blanks, and every tab and line break.
std::string clean_input(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out(text.substr(b, e - b));
  std::erase_if(out, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return out;
}

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Whether the library reads `text` alike with every flag set used here
// (CURLU_NON_SUPPORT_SCHEME alone, or with CURLU_URLENCODE or
// CURLU_ALLOW_SPACE), whichever parts are asked of it and in whatever order: so
// it does for an http or https URL of visible ASCII (the flags differ on
// blanks and on bytes outside it).
bool reads_alike(std::string_view text) {
  if (!text.starts_with("http://") && !text.starts_with("https://")) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// A download reads the same URL again and again (the target's host as it is
// classified, its normal form for the request, the path of the URL that
// answered), and each reading by the library is costly: the last few readings
// of this thread are kept, failures too, and serve again any text that reads
// alike.
struct Reading {
  std::string text;
  CURLUcode code = CURLUE_OK;
  CurlUrl url;
};
constexpr std::size_t kReadingsKept = 4;
thread_local std::array<Reading, kReadingsKept> t_readings;
thread_local std::size_t t_readings_next = 0;

// The library's reading of `text` (up to a NUL, as the library reads it) with
// `flags`: the handle, valid until the next reading on this thread, or nullptr
// with `code` telling why.
CURLU* read_kept(std::string_view text, unsigned flags, CURLUcode& code) {
  const bool alike = reads_alike(text);
  for (const Reading& r : t_readings) {
    if (alike && r.url && r.text == text) {
      code = r.code;
      return code == CURLUE_OK ? r.url.get() : nullptr;
    }
  }
  Reading& slot = t_readings[t_readings_next];
  t_readings_next = (t_readings_next + 1) % kReadingsKept;
  slot.url.reset(curl_url());
  if (!slot.url) {
    code = CURLUE_OUT_OF_MEMORY;
    return nullptr;
  }
  slot.text.assign(text);
  slot.code = curl_url_set(slot.url.get(), CURLUPART_URL, slot.text.c_str(), flags);
  code = slot.code;
  return code == CURLUE_OK ? slot.url.get() : nullptr;
}

// Reads `text` as it stands: the handle, or nullptr with `code` telling why.
CURLU* read_url(std::string_view text, unsigned flags, CURLUcode& code) {
  // The library reads a C string: a NUL inside would silently cut the URL short.
  if (text.find('\0') != std::string_view::npos) {
    code = CURLUE_MALFORMED_INPUT;
    return nullptr;
  }
  return read_kept(text, flags, code);
}

UrlParseFailure failure(UrlParseError kind, std::string message) {
  return UrlParseFailure{kind, std::move(message)};
}

// Whether the library writes the URL of these parts (CURLUPART_URL) as
// plain_url_text does: a web URL without user information whose host needs
// neither brackets nor escapes. Its own writing costs as much as its reading.
bool writes_plainly(std::string_view scheme, const std::optional<std::string>& user,
                    const std::optional<std::string>& password, const std::optional<std::string>& host) {
  return (scheme == "http" || scheme == "https") && !user && !password && host &&
         host->find_first_of("[%") == std::string::npos;
}

// The parts in their order, as the library writes them: the path (a web URL's
// always starts with "/"), a query only when not empty, a fragment whenever
// there is one.
std::string plain_url_text(std::string_view scheme, std::string_view host, const std::optional<std::string>& port,
                           std::string_view path, const std::optional<std::string>& query,
                           const std::optional<std::string>& fragment) {
  std::string text;
  text.reserve(scheme.size() + host.size() + path.size() + 16 + (query ? query->size() : 0) +
               (fragment ? fragment->size() : 0));
  text.append(scheme).append("://").append(host);
  if (port) text.append(":").append(*port);
  text.append(path);
  if (query && !query->empty()) text.append("?").append(*query);
  if (fragment) text.append("#").append(*fragment);
  return text;
}

}  // namespace

std::size_t url_scheme_length(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto later = [&](char c) { return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
  if (s.empty() || !alpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && later(s[i])) ++i;
  return (i < s.size() && s[i] == ':') ? i : 0;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}

std::uint16_t ParsedUrl::port_or_default() const {
  if (port) return *port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") return 1080;
  return 0;
}

UrlParse parse_absolute_url(std::string_view input) {
  std::string text = clean_input(input);
  std::size_t n = url_scheme_length(text);
  if (n == 0) return failure(UrlParseError::RelativeWithoutBase, "relative URL without a base");
  std::string scheme = ascii_lower(std::string_view(text).substr(0, n));
  std::string_view rest = std::string_view(text).substr(n + 1);

  std::string normalized;
  if (is_special_scheme(scheme)) {
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
    rest.remove_prefix(i);
    if (rest.empty() || rest[0] == '?' || rest[0] == '#') return failure(UrlParseError::Invalid, "empty host");
    normalized.append(scheme).append("://").append(rest);
  } else if (scheme == "file") {
    normalized.append(scheme).append(rest.starts_with("//") ? ":" : "://").append(rest);
  } else if (rest.starts_with("//")) {
    if (rest.size() == 2) return failure(UrlParseError::NoHost, "URL has no host");
    normalized.append(scheme).append(":").append(rest);
  } else {
    return failure(UrlParseError::NoHost, "URL has no host");
  }

  CURLUcode rc = CURLUE_OK;
  CURLU* u = read_kept(normalized, CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE, rc);
  if (rc == CURLUE_NO_HOST) return failure(UrlParseError::NoHost, "URL has no host");
  if (rc == CURLUE_OUT_OF_MEMORY) return failure(UrlParseError::Invalid, "out of memory");
  if (rc != CURLUE_OK) return failure(UrlParseError::Invalid, curl_url_strerror(rc));

  ParsedUrl url;
  url.scheme = scheme;
  std::optional<std::string> host = get_part(u, CURLUPART_HOST);
  std::optional<std::string> port = get_part(u, CURLUPART_PORT);
  if (port) {
    unsigned long v = std::strtoul(port->c_str(), nullptr, 10);
    if (v > 65535) return failure(UrlParseError::Invalid, "invalid port number");
    url.port = static_cast<std::uint16_t>(v);
  }
  std::optional<std::string> user = get_part(u, CURLUPART_USER);
  std::optional<std::string> password = get_part(u, CURLUPART_PASSWORD);
  const bool plain = writes_plainly(scheme, user, password, host);
  if (!plain) url.text = get_part(u, CURLUPART_URL).value_or(normalized);
  const std::string path = get_part(u, CURLUPART_PATH).value_or("/");
  const std::optional<std::string> query = get_part(u, CURLUPART_QUERY);
  const std::optional<std::string> fragment = get_part(u, CURLUPART_FRAGMENT);
  if (plain) url.text = plain_url_text(scheme, *host, port, path, query, fragment);
  url.path_and_query = path;
  if (query) url.path_and_query += "?" + *query;
  if (fragment) url.path_and_query += "#" + *fragment;
  url.host = ascii_lower(host.value_or(""));
  url.user = std::move(user).value_or("");
  url.password = std::move(password).value_or("");
  if (url.host.empty() && scheme != "file") return failure(UrlParseError::NoHost, "URL has no host");
  return url;
}

std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference,
                                                 bool encode_reference) {
  CurlUrl u(curl_url());
  if (!u) return std::nullopt;
  const std::string b(base);
  const std::string r(reference);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  // With a URL already in the handle, libcurl reads the new text relative to it.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (encode_reference ? CURLU_URLENCODE : 0u);
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  return get_part(u.get(), CURLUPART_URL);
}

std::optional<std::string> check_absolute_url(std::string_view text) {
  CURLUcode rc = CURLUE_OK;
  if (read_url(text, CURLU_NON_SUPPORT_SCHEME, rc)) return std::nullopt;
  if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_NO_SCHEME) return "relative URL without a base";
  return std::string("invalid URL: ") + curl_url_strerror(rc);
}

std::optional<std::string> library_url_part(std::string_view url, UrlPart part, bool allow_space) {
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (allow_space ? CURLU_ALLOW_SPACE : 0u);
  CURLUcode rc = CURLUE_OK;
  CURLU* u = read_url(url, flags, rc);
  if (!u) return std::nullopt;
  return get_part(u, part == UrlPart::Host ? CURLUPART_HOST : CURLUPART_PATH);
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  CURLUcode rc = CURLUE_OK;
  CURLU* u = read_url(url, CURLU_NON_SUPPORT_SCHEME, rc);
  if (!u) return std::nullopt;
  auto host = get_part(u, CURLUPART_HOST);
  if (!host) return std::nullopt;
  auto port = get_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return std::nullopt;  // a scheme without a known default port
  UrlOrigin o;
  o.scheme = ascii_lower(get_part(u, CURLUPART_SCHEME).value_or(""));
  o.host = ascii_lower(*host);
  o.port = std::stol(*port);
  return o;
}

std::vector<std::string> path_pieces(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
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

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return utf8_lossy(bytes);
}

std::string mask_url_credentials(std::string_view text) {
  std::size_t start = 0;
  if (auto sep = text.find("://"); sep != std::string_view::npos) start = sep + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

std::string masked_url_text(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
  const std::size_t n = url_scheme_length(rest);
  const bool url = n > 0 && rest.substr(n).starts_with("://");
  return url ? mask_url_credentials(text) : std::string(text);
}

}  // namespace korvel
