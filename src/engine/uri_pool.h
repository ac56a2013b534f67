// The URI pool of one transfer: the URLs the same file may be fetched from (the
// probe's final URL, then the mirrors), picked round-robin by the connection
// workers, with one failed flag per URL that is set once and never cleared.
// The pool also measures each URL's speed over the run (the bytes its answers
// brought per second of their streaming): a URL measured slow beside another
// (below the best one's rate divided by kSlowConnectionFactor) is passed over
// while a faster one is not failed, so that new rows and the replacements of
// a recycle go to the fast mirror. A URL not measured yet is never slow, so
// the pool rotates over every URL until speeds are known.
//
// Thread-safe: every operation takes the pool's own lock for its whole run.
// Error conventions: only new_uri_pool fails ("no URI available").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"

namespace korvel {

// A connection, or a URL, is slow when its rate is below the best one's
// divided by this.
inline constexpr double kSlowConnectionFactor = 4.0;

// A URL's speed counts once its answers have streamed this long in all
// (summed over its connections) or brought this many bytes: a fast mirror
// may bring megabytes in a few milliseconds.
inline constexpr std::chrono::milliseconds kUriMeasuredAfter{250};
inline constexpr std::uint64_t kUriMeasuredBytes = 1 << 20;

class UriPool {
 public:
  explicit UriPool(std::vector<std::string> uris);
  UriPool(const UriPool&) = delete;
  UriPool& operator=(const UriPool&) = delete;

  // The next URL: from the rotating pick index on, the first that is neither
  // failed nor measured slow; else the first not failed; the URL at the pick
  // index when every one has failed. The pick counter advances by one per call.
  std::string next_uri();
  // next_uri, passing over `avoid` (text compared exactly) while another URL
  // is neither failed nor slow.
  std::string next_uri_besides(std::string_view avoid);
  // An answer from `url` brought `bytes` new bytes over `span` of its
  // streaming (since its head or its previous bytes).
  void note_delivered(std::string_view url, std::uint64_t bytes, std::chrono::nanoseconds span);
  // Sets the failed flag of the first URL whose text equals `url` exactly.
  void mark_uri_failed(std::string_view url);
  bool all_uris_failed() const;
  // Whether a URL other than `url` (text compared exactly) is not failed.
  bool other_usable(std::string_view url) const;
  std::size_t size() const { return uris_.size(); }
  const std::vector<std::string>& uris() const { return uris_; }

 private:
  struct Measure {
    std::uint64_t bytes = 0;
    std::chrono::nanoseconds span{0};
    bool counts() const { return span >= kUriMeasuredAfter || bytes >= kUriMeasuredBytes; }
  };
  // Bytes per second of URL `at`, or 0 while it is not measured.
  double rate(std::size_t at) const;
  // Whether URL `at` is measured slow beside the fastest URL not failed.
  bool slow(std::size_t at) const;

  const std::vector<std::string> uris_;
  mutable std::mutex mutex_;
  std::vector<bool> failed_;
  std::vector<Measure> measures_;
  std::uint64_t next_ = 0;
};

// A pool over `uris` (in that order), or Failure "no URI available".
Result<std::shared_ptr<UriPool>> new_uri_pool(std::vector<std::string> uris);

}  // namespace korvel
