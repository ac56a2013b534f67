// A request URL handed to libcurl already parsed, so that the exchanges that
// ask one URL parse it once between them. Given a URL text, libcurl parses it
// again for every exchange and composes its normalized text again, which costs
// about as much as making and freeing the easy handle.
//
// A PreparsedUrl is parsed by libcurl's own URL parser with the flags libcurl
// parses a transfer's URL text with (a missing scheme guessed, any scheme
// read), and put on a handle as the parsed URL (CURLOPT_CURLU) together with
// its normalized text (CURLOPT_URL), which is the text libcurl makes of the
// URL itself and reports as the effective URL. The exchange is then the one
// the URL text alone makes: the same request, the same effective URL, the
// same failures. A text the parser refuses goes to libcurl as it is, for
// libcurl to refuse it with its own error.
//
// RecentUrls keeps the URLs of the last few requests (one per multi handle,
// see curl_multi.h): a run's exchanges to one file follow each other closely.
// A URL dropped from it lives on while a handle still holds it.
//
// Error conventions: nothing fails; a URL that cannot be parsed (or memory
// that cannot be had) leaves the parsing to libcurl, as without this.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace korvel {

class PreparsedUrl {
 public:
  explicit PreparsedUrl(std::string_view text);
  ~PreparsedUrl();
  PreparsedUrl(const PreparsedUrl&) = delete;
  PreparsedUrl& operator=(const PreparsedUrl&) = delete;

  // The text it was made from.
  const std::string& text() const { return text_; }
  // Sets the URL options of `easy`. The handle reads this object until its
  // URL options are set again or it is cleaned up: keep this alive so long.
  void apply(CURL* easy) const;

 private:
  std::string text_;
  CURLU* parsed_ = nullptr;      // null: left to libcurl
  char* normalized_ = nullptr;  // libcurl's text of parsed_
};

class RecentUrls {
 public:
  // The URL of `text`, parsed now unless one of the last few requests asked it.
  std::shared_ptr<const PreparsedUrl> get(std::string_view text);

 private:
  static constexpr std::size_t kKept = 8;
  std::array<std::shared_ptr<const PreparsedUrl>, kKept> kept_;
  std::size_t next_ = 0;  // the slot the next new URL takes
};

}  // namespace korvel
