/*
 * Decides what kind of target a typed text is and builds the matching record. classify_by_text
 * settles what the text alone can tell and returns nullopt for a URL it cannot place;
 * classify_probed_url judges such a URL by its probe, and classify_target runs both stages in one
 * call. In both stages the first matching test wins, so changing their order changes results.
 * Prefixes and hosts are matched on a lower-cased copy, while the targets keep the typed case,
 * which matters in URL paths.
 */
#include "net/routing.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/filename.h"
#include "core/url.h"
#include "core/url_helpers.h"
#include "core/regex.h"

namespace korvel {
namespace {

// Neither half may hold a dot, so "example.com/file" and "dir/a.zip" are not taken for
// repositories. A second slash rules a text out as well.
constinit LazyRegex kBareRepo("^[A-Za-z0-9_-]+/[A-Za-z0-9_-]+$", "bare repo regex must compile");

constexpr std::string_view kGithubHost = "github.com/";
constexpr std::string_view kHfHost = "huggingface.co/";
constexpr std::string_view kHfShortHost = "hf.co/";
constexpr std::string_view kPypiHost = "pypi.org/";
constexpr std::string_view kBrewHost = "formulae.brew.sh/";

struct StatusText {
  std::uint16_t status;
  std::string_view text;
};
constexpr StatusText kStatusTexts[] = {
    {401, "Unauthorized (Authentication required)"},
    {402, "Payment Required (Upstream credits/quota exhausted or payment required)"},
    {403, "Forbidden (Access denied by server)"},
    {404, "Not Found (Resource does not exist)"},
    {410, "Gone (Resource has been permanently removed)"},
    {429, "Too Many Requests (Rate limit exceeded)"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
};

// A site reference and the lower-case prefixes and hosts that mark it.
struct SiteRule {
  TargetKind kind;
  std::initializer_list<std::string_view> prefixes;
  std::initializer_list<std::string_view> hosts;
};

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) {
  // The size test must come first: with a shorter s the unsigned subtraction would wrap and substr
  // would throw. starts needs no such test because substr clamps the length.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> ps) {
  for (auto p : ps) {
    if (starts(s, p)) return true;
  }
  return false;
}

bool is_url_scheme(std::string_view lower) {
  return starts_with_any(lower, {"http://", "https://", "ftp://"});
}

// `url`: the text starts with a URL scheme, so it is no bare "owner/repo" (the
// pattern holds no ":") and the pattern need not run.
std::optional<TargetKind> site_kind(std::string_view lower, bool url) {
  if (starts_with_any(lower, {"gh:", "github:"}) || contains(lower, kGithubHost)) return TargetKind::Github;
  if (!url && kBareRepo->full_match(lower)) return TargetKind::Github;
  if (starts_with_any(lower, {"hf:", "huggingface:"}) || contains(lower, kHfHost) ||
      contains(lower, kHfShortHost)) {
    return TargetKind::Hf;
  }
  if (starts(lower, "ipsw:")) return TargetKind::IpSw;
  if (starts_with_any(lower, {"pip:", "pypi:"}) || contains(lower, kPypiHost)) return TargetKind::Pypi;
  if (starts_with_any(lower, {"brew:", "homebrew:"}) || contains(lower, kBrewHost)) return TargetKind::Brew;
  return std::nullopt;
}

DirectTarget direct_by_name(std::string_view t) {
  DirectTarget d;
  d.url = std::string(t);
  // The hint is the raw last segment, neither decoded nor sanitised here.
  d.filename_hint = url_last_segment(t);
  return d;
}

// Whether the URL the probe ended at names another file than the URL typed:
// a last segment that differs once both are decoded (the probe's final URL
// comes back re-encoded: a typed "my file" is "my%20file" there).
bool led_elsewhere(std::string_view typed, std::string_view final_url) {
  const std::string led_to = url_last_segment(final_url);
  // A final URL ending in "/" offers no name and so never counts as leading elsewhere. Typed
  // ".../latest" that ends at ".../tool.zip" does.
  return !led_to.empty() && percent_decode(led_to) != percent_decode(url_last_segment(typed));
}

// Steps for a URL that is not a streaming page nor named by a download
// extension: the only ones that read the probe.
ClassifiedTarget classify_by_probe(std::string_view t, const std::optional<UrlProbe>& probe,
                                   const MediaUrlCheck& media_check) {
  // Images come before the test for a missing probe because image_url_target copes with none and
  // with a failed one, and still gives a direct target.
  if (is_image_url(t)) return image_url_target(t, probe, prompt_image_filename(t));
  if (!probe) return media_target(TargetKind::Stream, t, MediaHint::Unresolved);
  if (auto error = http_error_text(*probe, t)) {
    DirectTarget d;
    d.url = std::string(t);
    d.http_error = std::move(error);
    d.http_status = probe->status;
    return d;
  }
  // What fails here has a status below 400, since http_error_text has already taken the higher
  // ones. The empty probe with status 0 is such a case.
  if (!probe->ok) return media_target(TargetKind::Stream, t, MediaHint::Unresolved);
  if (is_file_content_type(*probe)) {
    DirectTarget d;
    d.content_length = probe->content_length;
    d.url = probe->final_url;
    auto name = probe_filename(probe->filename, probe->final_url).value_or(default_download_filename());
    d.filename_hint = sanitize_filename(name);
    // Both checks look at the raw name, not at the sanitised hint.
    d.name_cut = exceeds_name_limit(name) || sanitize_disowns(name);
    // True for a content-disposition name and also for a redirect that ended at a different last
    // segment.
    d.name_from_server = probe->filename || led_elsewhere(t, probe->final_url);
    d.content_type = probe->content_type;
    d.digest = probe->digest;
    d.accept_ranges = probe->accept_ranges;
    return d;
  }
  if (contains(probe->content_type, "text/html")) {
    return media_target(TargetKind::Stream, t, MediaHint::HtmlPage);
  }
  // The injected check is the last one asked: images, errors, files and HTML pages have returned
  // before it.
  if (media_check.is_media_url(t)) return media_target(TargetKind::Stream, t, MediaHint::MediaCheck);
  return media_target(TargetKind::Stream, t, MediaHint::Unresolved);
}

}  // namespace

TargetKind target_kind(const ClassifiedTarget& target) {
  return std::visit(
      [](const auto& v) -> TargetKind {
        // if constexpr keeps v.kind from being compiled for TorrentTarget. Another alternative of
        // the variant needs a kind member or its own branch here.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, TorrentTarget>) {
          return TargetKind::Torrent;
        } else {
          return v.kind;
        }
      },
      target);
}

bool StreamingSiteCheck::is_media_url(std::string_view url) const { return is_streaming_site_url(url); }

std::optional<ClassifiedTarget> classify_by_text(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  const std::string lower = ascii_lower(t);
  // Tested before the sites, so a ".torrent" file on github.com/ is a torrent and not a site
  // reference.
  if (starts(lower, "magnet:?") || ends(lower, ".torrent")) return TorrentTarget{std::string(t)};
  if (starts(lower, "ytsearch1:")) return media_target(TargetKind::Search, t, MediaHint::SearchQuery);
  const bool url = is_url_scheme(lower);
  // Tested before the extensions, so "github.com/a/b/c.zip" goes to the site handling and not to a
  // plain download.
  if (auto kind = site_kind(lower, url)) return SiteTarget{std::string(t), *kind};
  // This takes names without a URL scheme, which would otherwise become a search below. A URL with
  // such an ending goes on to the later tests.
  if ((ends(lower, ".meta4") || ends(lower, ".metalink")) && !url) {
    return direct_by_name(t);
  }
  if (!url) {
    // Plain words become a search: "rain sounds" turns into "ytsearch1:rain sounds". A text that
    // already has the prefix returned earlier, so it is not doubled.
    return media_target(TargetKind::Search, fmt::format("ytsearch1:{}", t), MediaHint::SearchQuery);
  }
  if (is_streaming_site_url(t)) return media_target(TargetKind::Stream, t, MediaHint::KnownSite);
  if (known_url_extension(t)) return direct_by_name(t);
  return std::nullopt;
}

ClassifiedTarget classify_probed_url(std::string_view text, const std::optional<UrlProbe>& probe,
                                     const MediaUrlCheck& media_check) {
  return classify_by_probe(trim_unicode(text), probe, media_check);
}

ClassifiedTarget classify_target(std::string_view text, const std::optional<UrlProbe>& probe,
                                 const MediaUrlCheck& media_check) {
  const std::string_view t = trim_unicode(text);
  // The probe is read just when the text settles nothing; otherwise its content has no influence.
  if (auto settled = classify_by_text(t)) return std::move(*settled);
  return classify_by_probe(t, probe, media_check);
}

MediaTarget media_target(TargetKind kind, std::string_view text, MediaHint hint) {
  return MediaTarget{std::string(text), hint, kind};
}

std::string url_last_segment(std::string_view url) {
  // The query is cut off before the slash search because it may hold slashes itself:
  // "a/b.zip?next=/c" gives "b.zip", not "c". A text ending in "/" gives "".
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  return std::string(s);
}

std::optional<std::string> probe_filename(const std::optional<std::string>& disposition_name,
                                          std::string_view final_url) {
  if (disposition_name) return disposition_name;
  std::string last = url_last_segment(final_url);
  if (!last.empty()) return last;
  return std::nullopt;
}

std::string default_download_filename() { return "downloaded_file"; }

std::string prompt_image_filename(std::string_view url) {
  std::string s = sanitize_filename(url_last_segment(url));
  const std::string lower = ascii_lower(s);
  for (auto ext : {".jpg", ".jpeg", ".png", ".webp", ".gif"}) {
    if (ends(lower, ext)) return s;
  }
  // "photo" becomes "photo.jpg" and "scan.bmp" becomes "scan.bmp.jpg". The length is fitted after
  // the suffix is added, since those four characters count too.
  return fit_filename(s + ".jpg");
}

DirectTarget image_url_target(std::string_view url, const std::optional<UrlProbe>& probe,
                              std::string filename) {
  DirectTarget d;
  // A good probe supplies the final URL and the server's facts. Without one the typed URL and the
  // given file name are used unchanged, so the caller passes a name that is already sanitised.
  if (probe && probe->ok) {
    const std::string& name = probe->filename ? *probe->filename : filename;
    d.filename_hint = sanitize_filename(name);
    d.name_cut = exceeds_name_limit(name) || sanitize_disowns(name);
    d.name_from_server = probe->filename.has_value();
    d.url = probe->final_url;
    d.content_length = probe->content_length;
    d.accept_ranges = probe->accept_ranges;
    d.digest = probe->digest;
    d.content_type = probe->content_type.empty() ? std::string("image/jpeg") : probe->content_type;
    return d;
  }
  d.url = std::string(url);
  d.filename_hint = std::move(filename);
  d.content_type = "image/jpeg";
  // A status of 400 or more is recorded as an error on the target, while a missing probe or status
  // 0 leaves the error unset.
  if (probe && probe->status >= 400) {
    d.http_error = fmt::format("HTTP Error {}: {} for {}", probe->status, http_status_text(probe->status), url);
    d.http_status = probe->status;
  }
  return d;
}

bool is_file_content_type(const UrlProbe& probe) {
  const std::string& ct = probe.content_type;
  for (auto marker : {"application/", "video/", "audio/", "image/", "octet-stream"}) {
    if (contains(ct, marker)) return true;
  }
  const bool html = contains(ct, "text/html");
  // The limit is exclusive: 1024 bytes of text/plain do not pass here, 1025 do. A shorter one
  // still counts as a file when ranges are accepted, but text/html gains from neither rule.
  if (!html && probe.content_length && *probe.content_length > 1024) return true;
  return probe.accept_ranges && !html;
}

std::string_view http_status_text(std::uint16_t status) {
  for (const auto& entry : kStatusTexts) {
    if (entry.status == status) return entry.text;
  }
  return "Unknown HTTP Error";
}

std::optional<std::string> http_error_text(const UrlProbe& probe, std::string_view url) {
  // ok takes precedence: a probe marked ok gives no error text whatever its status.
  if (probe.status < 400 || probe.ok) return std::nullopt;
  return fmt::format("HTTP Error {}: {} for {}", probe.status, http_status_text(probe.status), url);
}

}  // namespace korvel
