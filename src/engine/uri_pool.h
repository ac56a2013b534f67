// The URI pool of one transfer: the URLs the same file may be fetched from (the
// probe's final URL, then the mirrors), picked round-robin by the connection
// workers, with one failed flag per URL that is set once and never cleared
// (a URL given up for the run) and one fault record per URL.
// A fault is a connection of the URL cut, reset, timed out or left without a
// head while another URL delivers, or a busy answer (429, 503) while another
// URL is usable: the URL gets no new request until its backoff has passed
// (1 s, doubled per fault from the third, at most 30 s; a busy answer's at
// least the wait it asks), then one request per backoff tries it (the
// connection whose fault was counted, keeping its row, when its try is due
// within kFaultRowKept, as soon after a first fault in a row, which may be
// one lost connection; else the URL's first pick past its backoff) until an
// answer of it brings 64 KiB again or ends whole. Faults of requests sent
// before the URL's last fault belong to that fault. A fault in a row after another (no
// answer of the URL ended whole between them) that got no head gives the URL
// up: it no longer answers; so do a mirror's kFaultsGivenUp faults in a row,
// while the first URL, the file's own, is asked again as long as it answers.
// A URL answering ranged requests whole is passed over while it does: its
// next 206, or the probe's, says it serves ranges again.
// The pool also measures each URL's recent speed (the bytes its answers
// brought per second of their streaming, over the last kUriSpeedWindow): a
// URL measured slow beside another (below the best one's rate divided by
// kSlowFactor, watchdog/pays.h) is passed over while a faster one is not failed, so
// that new rows and the replacements of a recycle go to the fast mirror, and
// a mirror that slows down stops getting them within the window. A URL keeps
// the rate last measured while nothing new is; one not measured yet is never
// slow, so the pool rotates over every URL until speeds are known.
//
// A pool of no URL (a transfer's before its set-up) has every URL failed,
// picks the empty text and reports nothing.
//
// Picks read the time from the pool's clock; the other operations are told it.
// Thread-safe: every operation takes the pool's own lock for its whole run.
// Error conventions: only new_uri_pool fails ("no URI available").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "platform/clock.h"

namespace korvel {

using SteadyTime = std::chrono::steady_clock::time_point;

// A URL's speed counts once its answers have streamed this long in all
// (summed over its connections) or brought this many bytes: a fast mirror
// may bring megabytes in a few milliseconds.
inline constexpr std::chrono::milliseconds kUriMeasuredAfter{250};
inline constexpr std::uint64_t kUriMeasuredBytes = 1 << 20;
// A URL's speed is what its answers brought within this window.
inline constexpr std::chrono::seconds kUriSpeedWindow{2};

// The first wait of a URL after a fault, doubled per fault in a row from the
// third, and the longest.
inline constexpr std::chrono::seconds kFaultBackoff{1};
inline constexpr std::chrono::seconds kFaultBackoffCap{30};
// After a first fault in a row, which may be one lost connection, the
// connection whose fault counted asks the URL again this soon; long enough
// for the other URLs' speeds to be known, so that the rows it frees go to
// the fastest URL.
inline constexpr std::chrono::milliseconds kFirstFaultRetry{100};
// The longest a connection keeps its row waiting to try its faulted URL
// again: a longer wait leaves the row to the URLs that deliver.
inline constexpr std::chrono::seconds kFaultRowKept{1};
// Faults in a row that give a mirror up for the run.
inline constexpr std::uint32_t kFaultsGivenUp = 3;
// An answer of a URL in backoff bringing this many new bytes puts the URL
// back in use.
inline constexpr std::uint64_t kFaultClearedBytes = 64 * 1024;

// A mirror found to serve another file, as reported once.
struct RejectedUri {
  std::string url;
  std::string reason;
  std::uint64_t expected_length = 0;  // the file's
  std::uint64_t stated_length = 0;    // the mirror's
};

// A mirror dropped for answering ranged requests with the whole file while
// another URL may serve them, as reported once.
struct DroppedUri {
  std::string url;
  std::string reason;
  std::uint32_t answers = 0;  // its whole answers to ranged requests until reported
};

inline constexpr std::string_view kMirrorIgnoresRangesText =
    "answers ranged requests with the whole file";

class UriPool {
 public:
  explicit UriPool(std::vector<std::string> uris, std::shared_ptr<const Clock> clock = real_clock());
  UriPool(const UriPool&) = delete;
  UriPool& operator=(const UriPool&) = delete;

  // The next URL: from the rotating pick index on, the first that is neither
  // failed, in backoff, passed over for answering ranges whole, nor measured
  // slow; else the first neither failed nor in backoff; else the first
  // neither failed nor passed over; else the first not failed; the URL at the
  // pick index when every one has failed (the next one not rejected, if it
  // is). The pick counter advances by one per call. A URL picked past its
  // backoff while its fault stands is tried: its next pick waits another
  // backoff.
  std::string next_uri();
  // next_uri, passing over `avoid` (text compared exactly) while another URL
  // is neither failed nor slow.
  std::string next_uri_besides(std::string_view avoid);
  // An answer from `url` brought `bytes` new bytes over `span` of its
  // streaming (since its head or its previous bytes), at `now`.
  void note_delivered(std::string_view url, std::uint64_t bytes, std::chrono::nanoseconds span,
                      SteadyTime now);
  // Sets the failed flag of the first URL whose text equals `url` exactly.
  void mark_uri_failed(std::string_view url);
  // A request to `url` sent at `sent` was cut, reset, timed out or got no
  // head (`answered`: whether a head came) while another URL delivered, at
  // `now`: a fault, unless the request was sent before the URL's last one.
  // Returns when the caller, keeping its row, tries the URL again for a
  // fault counted that did not give the URL up (kFirstFaultRetry after the
  // first fault in a row, else at the end of its backoff), when that is
  // within kFaultRowKept; nullopt otherwise (the caller's row goes on
  // elsewhere at once).
  // A busy answer's fault waits at least the `asked` wait (its Retry-After),
  // also the first one.
  std::optional<SteadyTime> note_fault(std::string_view url, SteadyTime sent, bool answered, SteadyTime now,
                                       std::optional<std::chrono::nanoseconds> asked = std::nullopt);
  // An answer of `url` to a request sent at `sent` brought kFaultClearedBytes:
  // a URL in backoff since before `sent` is back in use.
  void note_worthwhile(std::string_view url, SteadyTime sent);
  // An answer of `url` ended where it was to end: its faults are over.
  void note_answered(std::string_view url);
  // The speed of one connection of `url` as measured at `now` (bytes per
  // second of its answers' streaming); nullopt while never measured, or for
  // a URL not in the pool.
  std::optional<double> speed(std::string_view url, SteadyTime now = real_clock()->steady_now());
  // Whether `url` has a fault not yet over (it has not answered since).
  bool faulted(std::string_view url) const;
  // Marks `url` failed for good: it serves another file than the first URL
  // (`reason`, the lengths each states). A rejected URL is never picked while
  // another is not rejected, and is reported once (take_rejected). The first
  // URL, whose answer defines the file, is never rejected.
  void reject(std::string_view url, std::string reason, std::uint64_t expected, std::uint64_t stated);
  std::vector<RejectedUri> take_rejected();
  // `url` answered a ranged request with a 206: it serves ranges, and is no
  // longer passed over for answering them whole.
  void served_range(std::string_view url);
  // `url` answered a ranged request with the whole file (200). When it never
  // served a range and another URL may (neither failed nor known to answer
  // ranges whole), the fault is that URL's and true is returned: a mirror is
  // dropped for good (failed, never picked while another is not, reported
  // once: take_dropped); the first URL, whose answer defines the file, is
  // passed over while another URL is usable for ranges, and stays the one
  // asked once none is. Otherwise (false, nothing changed) the answer is the
  // server rationing its ranges, or the plain stream's due.
  bool note_whole_answer_to_range(std::string_view url);
  std::vector<DroppedUri> take_dropped();
  bool all_uris_failed() const;
  // Whether `url` is failed (given up for the run); a URL not in the pool is.
  bool given_up(std::string_view url) const;
  // Whether a URL other than `url` (text compared exactly) is not failed.
  bool other_usable(std::string_view url) const;
  std::size_t size() const { return uris_.size(); }
  const std::vector<std::string>& uris() const { return uris_; }

 private:
  struct Sum {
    std::uint64_t bytes = 0;
    std::chrono::nanoseconds span{0};
    bool counts() const { return span >= kUriMeasuredAfter || bytes >= kUriMeasuredBytes; }
  };
  // What a URL's answers brought in the two halves of the window (the
  // current one from `half` on, and the one before), and the rate of the
  // last window that counted.
  struct Measure {
    SteadyTime half{};
    Sum current;
    Sum before;
    std::optional<double> last_rate;
    void roll(SteadyTime now);
  };
  // A URL's faults in a row and its backoff.
  struct Fault {
    std::uint32_t count = 0;  // since its last answer ended whole
    SteadyTime last{};        // the last fault counted
    SteadyTime until{};       // no request before this while another URL is usable
    bool standing = false;    // not back in use since the last fault
    bool in_backoff(SteadyTime now) const { return standing && now < until; }
  };
  std::optional<std::size_t> find(std::string_view url) const;
  // Bytes per second of URL `at` (the last measured when the window holds too
  // little), or nullopt while it was never measured.
  std::optional<double> rate(std::size_t at, SteadyTime now);
  // Whether URL `at` is measured slow beside the fastest URL not failed.
  bool slow(std::size_t at, SteadyTime now);

  const std::vector<std::string> uris_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<bool> failed_;
  std::vector<bool> rejected_;
  std::vector<bool> whole_answers_;  // answered a ranged request whole
  std::vector<bool> served_ranges_;  // answered a ranged request with a 206
  std::vector<RejectedUri> unreported_;
  std::vector<DroppedUri> unreported_drops_;
  std::vector<Measure> measures_;
  std::vector<Fault> faults_;
  std::uint64_t next_ = 0;
};

// A pool over `uris` (in that order), or Failure "no URI available".
Result<std::shared_ptr<UriPool>> new_uri_pool(std::vector<std::string> uris,
                                              std::shared_ptr<const Clock> clock = real_clock());

}  // namespace korvel
