// Target classification: which road a target text takes (torrent, a direct file
// for the engine, a page or search for the media worker, or a site reference for
// a resolver), decided from its prefix, its host and, for an HTTP(S) URL, from a
// header probe the caller made beforehand. Classification itself never touches
// the network.
//
// Error conventions: none; every text yields a ClassifiedTarget. A server error
// seen by the probe becomes the http_error/http_status of a DirectTarget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/url_probe.h"

namespace korvel {

enum class TargetKind : std::uint8_t {
  Torrent = 0,
  Direct = 1,
  Stream = 2,
  Search = 3,
  Github = 4,
  Hf = 5,
  IpSw = 6,
  Pypi = 7,
  Brew = 8,
};

// Why a target went to the media worker.
enum class MediaHint : std::uint8_t {
  KnownSite = 0,
  HtmlPage = 1,
  MediaCheck = 2,
  Unresolved = 3,
  SearchQuery = 4,
};

struct DirectTarget {
  std::optional<std::uint64_t> content_length;
  std::string url;
  std::optional<std::string> filename_hint;
  // The server chose the name (Content-Disposition, or the last segment of the
  // URL a redirect led to): saved without leading dots, never over a file.
  bool name_from_server = false;
  // The name was changed (cut to fit the name limit, or kept out of korvel's
  // own forms): the result names the file written.
  bool name_cut = false;
  std::optional<std::string> content_type;
  std::optional<std::string> digest;
  std::optional<std::string> http_error;
  std::optional<std::uint16_t> http_status;
  std::optional<bool> accept_ranges;
  TargetKind kind = TargetKind::Direct;

  bool operator==(const DirectTarget&) const = default;
};

struct MediaTarget {
  std::string text;
  MediaHint media_hint = MediaHint::Unresolved;
  TargetKind kind = TargetKind::Stream;  // Stream or Search

  bool operator==(const MediaTarget&) const = default;
};

struct SiteTarget {
  std::string text;  // trimmed, case kept
  TargetKind kind = TargetKind::Github;  // Github, Hf, IpSw, Pypi or Brew

  bool operator==(const SiteTarget&) const = default;
};

struct TorrentTarget {
  std::string text;

  bool operator==(const TorrentTarget&) const = default;
};

using ClassifiedTarget = std::variant<DirectTarget, MediaTarget, SiteTarget, TorrentTarget>;

// The kind of any variant.
TargetKind target_kind(const ClassifiedTarget& target);

// Which pages the media worker handles.
class MediaUrlCheck {
 public:
  virtual ~MediaUrlCheck() = default;
  virtual bool is_media_url(std::string_view url) const = 0;
};

// The production check: the URL's host is a known streaming site.
class StreamingSiteCheck final : public MediaUrlCheck {
 public:
  bool is_media_url(std::string_view url) const override;
};

ClassifiedTarget classify_target(std::string_view text, const std::optional<UrlProbe>& probe,
                                 const MediaUrlCheck& media_check);
// classify_target of a text settled by its form alone (torrents, searches, site
// references, known streaming sites, URLs named by a download extension);
// nullopt for a URL whose answer reads the probe, so a caller need not probe
// the others.
std::optional<ClassifiedTarget> classify_by_text(std::string_view text);
// classify_target of a text classify_by_text left open.
ClassifiedTarget classify_probed_url(std::string_view text, const std::optional<UrlProbe>& probe,
                                     const MediaUrlCheck& media_check);

MediaTarget media_target(TargetKind kind, std::string_view text, MediaHint hint);

// The text after the last "/" of the part before the first "?" or "#".
std::string url_last_segment(std::string_view url);
// The content-disposition name when present, else the final URL's last segment
// when not empty, else nullopt.
std::optional<std::string> probe_filename(const std::optional<std::string>& disposition_name,
                                          std::string_view final_url);
std::string default_download_filename();
// The URL's last segment made safe, with ".jpg" added (and kept when the name
// is cut to fit) unless it already ends in an image extension.
std::string prompt_image_filename(std::string_view url);
DirectTarget image_url_target(std::string_view url, const std::optional<UrlProbe>& probe,
                              std::string filename);
bool is_file_content_type(const UrlProbe& probe);
// "HTTP Error {status}: {text} for {url}" for a failed probe with status >= 400.
std::optional<std::string> http_error_text(const UrlProbe& probe, std::string_view url);
// The status text used in http_error_text.
std::string_view http_status_text(std::uint16_t status);

}  // namespace korvel
