// The URI pool of one transfer: the URLs the same file may be fetched from (the
// probe's final URL, then the mirrors), picked round-robin by the connection
// workers, with one failed flag per URL that is set once and never cleared.
//
// Thread-safe: every operation takes the pool's own lock for its whole run.
// Error conventions: only new_uri_pool fails ("no URI available").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"

namespace korvel {

class UriPool {
 public:
  explicit UriPool(std::vector<std::string> uris);
  UriPool(const UriPool&) = delete;
  UriPool& operator=(const UriPool&) = delete;

  // The next URL: from the rotating pick index on, the first whose failed flag
  // is clear; the URL at the pick index when every one has failed. The pick
  // counter advances by one per call.
  std::string next_uri();
  // next_uri, passing over `avoid` (text compared exactly) while another URL
  // is not failed.
  std::string next_uri_besides(std::string_view avoid);
  // Sets the failed flag of the first URL whose text equals `url` exactly.
  void mark_uri_failed(std::string_view url);
  bool all_uris_failed() const;
  // Whether a URL other than `url` (text compared exactly) is not failed.
  bool other_usable(std::string_view url) const;
  std::size_t size() const { return uris_.size(); }
  const std::vector<std::string>& uris() const { return uris_; }

 private:
  const std::vector<std::string> uris_;
  mutable std::mutex mutex_;
  std::vector<bool> failed_;
  std::uint64_t next_ = 0;
};

// A pool over `uris` (in that order), or Failure "no URI available".
Result<std::shared_ptr<UriPool>> new_uri_pool(std::vector<std::string> uris);

}  // namespace korvel
