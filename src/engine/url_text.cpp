/*
 * Has libcurl parse the text into a temporary handle and turns the result code into nullopt or a
 * one-line reason.
 */
#include "engine/url_text.h"

#include <curl/curl.h>

#include <memory>

namespace korvel {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Lets schemes through that libcurl cannot transfer, so passing the check does not mean the URL
// can be fetched.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// Parses `text`; the code of the failure, or CURLUE_OK with the handle filled.
CURLUcode parse(std::string_view text, UrlHandle& out) {
  out.reset(curl_url());
  if (!out) return CURLUE_OUT_OF_MEMORY;
  // c_str() below would end at an embedded NUL, and only the text before it would be checked.
  if (text.find('\0') != std::string_view::npos) return CURLUE_MALFORMED_INPUT;
  const std::string s(text);
  return curl_url_set(out.get(), CURLUPART_URL, s.c_str(), kParseFlags);
}

}  // namespace

std::optional<std::string> check_absolute_url(std::string_view text) {
  UrlHandle h;
  const CURLUcode rc = parse(text, h);
  if (rc == CURLUE_OK) return std::nullopt;
  if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_NO_SCHEME) return "relative URL without a base";
  return std::string("invalid URL: ") + curl_url_strerror(rc);
}

}  // namespace korvel
