#include "core/url_helpers.h"

#include <algorithm>
#include <array>

#include <idn2.h>

#include "core/text.h"
#include "core/url.h"

namespace korvel {

namespace {

constexpr std::array<std::string_view, 14> kStreamingSites = {
    "youtube.com", "youtu.be",     "soundcloud.com", "twitch.tv",   "bandcamp.com",
    "tiktok.com",  "instagram.com", "twitter.com",   "x.com",       "facebook.com",
    "reddit.com",  "vimeo.com",    "dailymotion.com", "mixcloud.com"};

// The first entry is the image host of the image-generation service below.
constexpr std::array<std::string_view, 5> kImageHosts = {
    "image.pollinations.ai", "images.unsplash.com", "i.imgur.com", "i.ibb.co",
    "cdn.discordapp.com"};
constexpr std::string_view kImageGenerationDomain = "pollinations.ai";

constexpr std::array<std::string_view, 63> kDownloadExtensions = {
    ".zip",  ".tar",      ".gz",   ".tgz",   ".bz2",   ".tbz2",  ".xz",          ".txz",
    ".7z",   ".rar",      ".iso",  ".img",   ".dmg",   ".pkg",   ".deb",         ".rpm",
    ".apk",  ".ipa",      ".ipsw", ".bin",   ".exe",   ".msi",   ".appimage",    ".safetensors",
    ".gguf", ".pt",       ".pth",  ".onnx",  ".ckpt",  ".parquet", ".csv",       ".jsonl",
    ".mp4",  ".mkv",      ".avi",  ".mov",   ".webm",  ".flv",   ".mp3",         ".m4a",
    ".flac", ".wav",      ".opus", ".aac",   ".ogg",   ".pdf",   ".epub",        ".doc",
    ".docx", ".png",      ".jpg",  ".jpeg",  ".webp",  ".gif",   ".svg",         ".ttf",
    ".otf",  ".woff",     ".woff2", ".eot",  ".whl",   ".meta4", ".metalink"};

// Brings the text into the form the URL library reads the way a browser would:
// tabs and line breaks dropped, and for the web schemes backslashes read as
// slashes and any run of slashes after the scheme read as "//".
std::string browser_form(std::string_view text) {
  std::string s(text);
  std::erase_if(s, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  const std::size_t n = url_scheme_length(s);
  if (n == 0 || !is_special_scheme(ascii_lower(std::string_view(s).substr(0, n)))) return s;
  const std::size_t start = n + 1;
  const std::size_t end = std::min(s.find_first_of("?#", start), s.size());
  std::replace(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
  s.replace(start, std::min(s.find_first_not_of('/', start), s.size()) - start, "//");
  return s;
}

// International domain names in their ASCII (punycode) form, lower-cased in
// place; false when the name has none.
bool make_ascii_domain(std::string& host) {
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (!ascii) {
    char* out = nullptr;
    if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&out),
                       IDN2_NONTRANSITIONAL) != IDN2_OK)
      return false;
    host.assign(out);
    idn2_free(out);
  }
  for (char& c : host) c = fold_ascii(c);
  return true;
}

// Whether `text` equals `domain` with its ASCII letters folded to lower case.
bool equals_folded(std::string_view text, std::string_view domain) {
  if (text.size() != domain.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != fold_ascii(domain[i])) return false;
  }
  return true;
}

// Whether `host` is the lower-cased `domain` or one of its subdomains.
bool host_is_or_under(std::string_view host, std::string_view domain) {
  if (host.size() < domain.size() || !equals_folded(host.substr(host.size() - domain.size()), domain)) return false;
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

std::optional<std::string> read_host(std::string_view url) {
  const std::string_view text = trim_unicode(url);
  const std::string form = text.starts_with("//") ? browser_form("https:" + std::string(text)) : browser_form(text);
  auto host = library_url_part(form, UrlPart::Host, /*allow_space=*/true);
  if (!host || host->empty()) return std::nullopt;
  if (host->front() != '[' && !make_ascii_domain(*host)) return std::nullopt;
  while (!host->empty() && host->back() == '.') host->pop_back();
  if (host->empty()) return std::nullopt;
  return host;
}

// A download asks for the host of the same few URLs (the target's, each
// answer's) at every request and every head: the last few answers of this
// thread are kept, as reading a URL through the URL library is costly.
struct HostMemo {
  std::string url;
  std::optional<std::string> host;
};
constexpr std::size_t kHostMemoSize = 4;
thread_local std::array<HostMemo, kHostMemoSize> t_host_memo;
thread_local std::size_t t_host_memo_next = 0;
thread_local std::size_t t_host_memo_used = 0;

// The memo's answer for `url`, valid until the next call.
const std::optional<std::string>& memo_host(std::string_view url) {
  for (std::size_t i = 0; i < t_host_memo_used; ++i) {
    if (t_host_memo[i].url == url) return t_host_memo[i].host;
  }
  HostMemo& slot = t_host_memo[t_host_memo_next];
  t_host_memo_next = (t_host_memo_next + 1) % kHostMemoSize;
  if (t_host_memo_used < kHostMemoSize) ++t_host_memo_used;
  slot.url.assign(url);
  slot.host = read_host(url);
  return slot.host;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) { return memo_host(url); }

bool host_matches_any(std::string_view host, std::span<const std::string_view> domains) {
  for (std::string_view domain : domains) {
    if (host_is_or_under(host, domain)) return true;
  }
  return false;
}

bool is_streaming_site_url(std::string_view url) {
  const std::optional<std::string>& host = memo_host(url);
  return host && host_matches_any(*host, kStreamingSites);
}

bool is_image_url(std::string_view url) {
  const std::optional<std::string>& host = memo_host(url);
  if (!host) return false;
  if (host_is_or_under(*host, kImageGenerationDomain)) {
    if (host->find("image") != std::string::npos || url.find("/prompt/") != std::string_view::npos)
      return true;
  }
  return host_matches_any(*host, kImageHosts);
}

std::optional<std::string> known_url_extension(std::string_view url) {
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = s.rfind('/');
  if (slash != std::string_view::npos) s = s.substr(slash + 1);
  const std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = s.substr(dot);
  for (std::string_view entry : kDownloadExtensions) {
    if (equals_folded(entry, ext)) return std::string(entry);
  }
  return std::nullopt;
}

std::span<const std::string_view> streaming_site_domains() { return kStreamingSites; }
std::span<const std::string_view> image_host_domains() { return kImageHosts; }
std::span<const std::string_view> download_extensions() { return kDownloadExtensions; }

}  // namespace korvel
