#include "platform/preparsed_url.h"

namespace korvel {

namespace {

// The flags libcurl parses a transfer's URL text with.
constexpr unsigned int kTransferUrlFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

}  // namespace

PreparsedUrl::PreparsedUrl(std::string_view text) : text_(text) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return;
  if (curl_url_set(parsed, CURLUPART_URL, text_.c_str(), kTransferUrlFlags) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_URL, &normalized_, 0) == CURLUE_OK) {
    parsed_ = parsed;
    return;
  }
  curl_url_cleanup(parsed);
}

PreparsedUrl::~PreparsedUrl() {
  curl_free(normalized_);
  curl_url_cleanup(parsed_);
}

void PreparsedUrl::apply(CURL* easy) const {
  // A parsed URL set earlier on the handle would win over the text.
  curl_easy_setopt(easy, CURLOPT_CURLU, parsed_);
  curl_easy_setopt(easy, CURLOPT_URL, parsed_ != nullptr ? normalized_ : text_.c_str());
}

std::shared_ptr<const PreparsedUrl> RecentUrls::get(std::string_view text) {
  for (const auto& url : kept_) {
    if (url && url->text() == text) return url;
  }
  auto url = std::make_shared<const PreparsedUrl>(text);
  kept_[next_] = url;
  next_ = (next_ + 1) % kKept;
  return url;
}

}  // namespace korvel
