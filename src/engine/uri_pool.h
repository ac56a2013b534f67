// The URI pool of one transfer: the URLs the same file may be fetched from (the
// probe's final URL, then the mirrors), and the one place that decides which
// URL a connection's next request goes to, from what each URL does now:
//   - serves ranges (a 206 of it came), or not known yet;
//   - serves the whole file only: it answered a ranged request with a 200
//     while another URL may serve ranges. A mirror that never served a range
//     is dropped for the run (reported once); one that served ranges before
//     (a proxy that began rationing them) and the typed URL are passed over
//     while another URL serves ranges, until a 206 of theirs comes again,
//     but for a request from the file's first byte: the first row streams
//     from such a URL while the others come as ranges, and its answer ends
//     where the next row begins;
//   - rations: a refusal (429, 503, a head without a body) while its server
//     delivers on other connections gives the URL a cap of its own, the
//     connections it was seen to serve, raised by one now and then
//     (kUrlOneMoreAfter, doubled per refused try); a URL at its cap gets no
//     new request while another has room;
//   - rests until a time: a fault (a connection of the URL cut, reset, timed
//     out or left without a head while another URL delivers, or a busy
//     answer while another URL is usable) rests it for its backoff (1 s,
//     doubled per fault in a row from the third, at most 30 s; a busy
//     answer's at least the wait it asks), then one request per backoff tries
//     it (the connection whose fault was counted, keeping its row, when its
//     try is due within kFaultRowKept, as soon after a first fault in a row,
//     which may be one lost connection; else the URL's first pick past its
//     backoff) until an answer of it brings 64 KiB again or ends whole.
//     Faults of requests sent before the URL's last fault belong to that
//     fault. An answer that brought body bytes before its cut does not make
//     the rests grow: the URL answers;
//   - is dropped: a mirror serving another file, or whose faults go on
//     (kFaultsGivenUp in a row). The typed URL and the first URL (the one
//     whose probe answer defines the file, the typed one unless its probe
//     failed) are never given up for their faults: they rest and are asked
//     again at their backoff for as long as the transfer runs.
// Among the URLs of the best standing a request goes where its row ends
// soonest: each URL's first-byte time (its heads' wait, smoothed) plus the
// row at its measured rate (the
// bytes its answers brought per second of their streaming, over the last
// kUriSpeedWindow); URLs whose end is within kAlikeFactor of the soonest take
// turns. A URL measured slow beside the fastest one with room (below its rate
// divided by kSlowFactor, watchdog/pays.h) gets no new request while that one
// has room. A URL not measured yet takes its turn, so the pool rotates over
// every URL until speeds are known; once another URL with room is measured,
// one whose answers under way have not yet brought its measure counts as slow
// until they do (a crawling mirror would otherwise take every retry of the
// connections a fast URL cut). Until then what a URL's answers brought, over
// the least span that counts, is a rate it reaches at least: a URL back from
// its rest whose first bytes come that fast is no slow one, and a measured
// URL slow beside that rate gives way to it at once.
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
// back in use; an answer cut after bringing them is no fault of its URL.
inline constexpr std::uint64_t kFaultClearedBytes = 64 * 1024;
// A rationing URL is tried with one more connection after this long without
// refusal; every refusal of a tried one doubles it, up to the cap.
inline constexpr std::chrono::seconds kUrlOneMoreAfter{5};
inline constexpr std::chrono::seconds kUrlOneMoreAfterCap{60};
inline constexpr std::chrono::seconds kUrlOneMoreAtLeast{1};
// Heads without a body from a URL each within this long of the one before
// count together: more of them than the connections it streams to, and it
// rations.
inline constexpr std::chrono::seconds kTurnedAwayRepeat{2};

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
  // `typed`: the index of the URL the user typed (0 unless its probe failed
  // in a way that may pass, when the answering URL comes first).
  explicit UriPool(std::vector<std::string> uris, std::shared_ptr<const Clock> clock = real_clock(),
                   std::size_t typed = 0);
  UriPool(const UriPool&) = delete;
  UriPool& operator=(const UriPool&) = delete;

  // The next URL for a request of `bytes` (0: unknown), passing over `avoid`
  // (text compared exactly) while another URL is as good: from the rotating
  // pick index on, of the URLs of the best standing (in order: usable, then
  // measured slow or at its cap, then resting, then serving the whole file
  // only, then failed, then rejected) the one where the request ends soonest
  // (see above); the URL at the pick index when every one has failed (the
  // next one not rejected, if it is). The pick counter advances by one per
  // call. A URL picked past its backoff while its fault stands is tried: its
  // next pick waits another backoff.
  // A request from the file's first byte (`from_first_byte`) goes first to a
  // URL that serves the whole file only while another may serve ranges: its
  // answer streams the first row and ends where the next row begins.
  std::string next_uri(std::uint64_t bytes = 0, std::string_view avoid = {}, bool from_first_byte = false);
  std::string next_uri_besides(std::string_view avoid) { return next_uri(0, avoid); }
  // A request to `url` went out, and ended: the connections at work on each
  // URL, which its cap counts.
  void request_started(std::string_view url);
  void request_ended(std::string_view url);
  // A head of `url` came `waited` after its request went out: its first-byte
  // time moves a quarter of the way there.
  void note_head(std::string_view url, std::chrono::nanoseconds waited);
  // An answer from `url` brought `bytes` new bytes over `span` of its
  // streaming (since its head or its previous bytes), at `now`.
  void note_delivered(std::string_view url, std::uint64_t bytes, std::chrono::nanoseconds span,
                      SteadyTime now);
  // Sets the failed flag of the first URL whose text equals `url` exactly.
  void mark_uri_failed(std::string_view url);
  // A request to `url` sent at `sent` was cut, reset, timed out or got no
  // head (`answered`: whether a head came; `brought`: whether its body
  // brought bytes) while another URL delivered, at `now`: a fault, unless the
  // request was sent before the URL's last one. Returns when the caller,
  // keeping its row, tries the URL again for a fault counted that did not
  // give the URL up (kFirstFaultRetry after the first fault in a row, else at
  // the end of its backoff), when that is within kFaultRowKept; nullopt
  // otherwise (the caller's row goes on elsewhere at once).
  // A busy answer's fault waits at least the `asked` wait (its Retry-After),
  // also the first one.
  std::optional<SteadyTime> note_fault(std::string_view url, SteadyTime sent, bool answered, SteadyTime now,
                                       std::optional<std::chrono::nanoseconds> asked = std::nullopt,
                                       bool brought = false);
  // An answer of `url` to a request sent at `sent` brought kFaultClearedBytes:
  // a URL in backoff since before `sent` is back in use.
  void note_worthwhile(std::string_view url, SteadyTime sent);
  // An answer of `url` ended where it was to end: its faults are over.
  void note_answered(std::string_view url);
  // `url` refused a connection (a busy answer, a head without a body) while
  // its server serves `served` other connections of the transfer, at `now`:
  // the URL's cap becomes those (at least 1, fewer than were at work on it).
  // Returns whether a URL on another server has room for the refused row,
  // which then goes there at once; false: the transfer's own pacing decides.
  // A busy answer's `asked` wait (its Retry-After, at least
  // kUrlOneMoreAtLeast) stands for kUrlOneMoreAfter: the server says when to
  // come back.
  bool ration(std::string_view url, std::uint32_t served, SteadyTime now,
              std::optional<std::chrono::nanoseconds> asked = std::nullopt);
  // A head of `url` came without a body byte while its server delivers
  // elsewhere, at `now`, and streams to `served` other connections: whether
  // the URL keeps doing so, which is rationing: it turned away, each within
  // kTurnedAwayRepeat of the one before, more connections than it serves.
  // Fewer are faults of those connections only (a server closing two of
  // sixteen answers right after their heads is no limit of two).
  bool turned_away(std::string_view url, SteadyTime now, std::uint32_t served);
  // The speed of one connection of `url` as measured at `now` (bytes per
  // second of its answers' streaming); nullopt while never measured, or for
  // a URL not in the pool.
  std::optional<double> speed(std::string_view url, SteadyTime now = real_clock()->steady_now());
  // The summed speed of the connections at work on URLs other than `url`
  // that serve ranges, at `now` (each URL's measured speed times its
  // connections at work).
  double ranged_speed_besides(std::string_view url, SteadyTime now);
  // A URL a connection beside those at work on `url` asks now, taking over
  // the row it asks for once its head comes: one back from its rest with no
  // request out (its try, `trial`), or one with room that `url` is measured
  // slow beside. Nullopt: none.
  struct Better {
    std::string url;
    bool trial = false;
  };
  std::optional<Better> better_than(std::string_view url, SteadyTime now);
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
  // `url` answered a ranged request with the whole file (200). When another
  // URL may serve ranges (neither failed nor known to answer them whole), or
  // `url` is a mirror that never served a range while the first URL is not
  // failed, `url` serves the whole file only and true is returned: a mirror
  // that never served a range is dropped for good (failed, never picked while
  // another is not, reported once: take_dropped); the first URL, and a
  // mirror that served ranges before, are passed over while another URL is
  // usable for ranges, until a 206 of theirs comes. Otherwise (false,
  // nothing changed) the answer is the server rationing its ranges, or the
  // plain stream's due.
  bool note_whole_answer_to_range(std::string_view url);
  // Whether a URL other than `url` may serve ranges: neither failed nor
  // known to answer them whole.
  bool ranges_served_besides(std::string_view url) const;
  std::vector<DroppedUri> take_dropped();
  bool all_uris_failed() const;
  // Whether `url` is failed (given up for the run); a URL not in the pool is.
  bool given_up(std::string_view url) const;
  // Whether a URL other than `url` (text compared exactly) is not failed.
  bool other_usable(std::string_view url) const;
  std::size_t size() const { return urls_.size(); }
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
  // A URL's own cap, once it refused a connection while serving others.
  struct Ration {
    std::optional<std::uint32_t> cap;
    SteadyTime changed{};
    std::chrono::nanoseconds one_more_after{0};
    bool trying_one_more = false;  // the cap was raised since the last refusal
    std::optional<SteadyTime> turned_away;  // the last head without a body
    std::uint32_t turned_away_count = 0;    // in a row, each within kTurnedAwayRepeat
  };
  // Everything the pool knows of one URL.
  struct Url {
    bool failed = false;
    bool rejected = false;
    bool whole_only = false;     // answers ranged requests whole
    bool served_ranges = false;  // answered a ranged request with a 206
    std::uint32_t at_work = 0;   // requests out
    std::optional<std::chrono::nanoseconds> first_byte;  // its heads' wait, smoothed
    Measure measure;
    Fault fault;
    Ration ration;
  };
  std::optional<std::size_t> find(std::string_view url) const;
  // Bytes per second of URL `at` (the last measured when the window holds too
  // little), or nullopt while it was never measured.
  std::optional<double> rate(std::size_t at, SteadyTime now);
  // What URL `at` brings at least: its rate once measured; before, what its
  // answers brought over the least span that counts (as if nothing more came
  // until then), when they brought any.
  std::optional<double> rate_at_least(std::size_t at, SteadyTime now);
  // Whether URL `at` may take one more request under its cap (raising the
  // cap by one when the time for one more has come).
  bool has_room(std::size_t at, SteadyTime now);
  bool room_without_raise(std::size_t at) const;
  bool ranges_served_besides(std::size_t at) const;
  // The URL serving the whole file only that takes a request from the first
  // byte now, if any.
  std::optional<std::size_t> leading_stream(SteadyTime now);
  // Whether URL `at` is measured slow beside the fastest usable URL with room.
  bool slow(std::size_t at, SteadyTime now);
  // How soon a request of `bytes` to URL `at` would end (seconds), or
  // nullopt while the URL is not measured.
  std::optional<double> ends_in(std::size_t at, std::uint64_t bytes, SteadyTime now);

  const std::vector<std::string> uris_;
  const std::shared_ptr<const Clock> clock_;
  const std::size_t typed_;
  mutable std::mutex mutex_;
  std::vector<Url> urls_;
  std::vector<RejectedUri> unreported_;
  std::vector<DroppedUri> unreported_drops_;
  std::uint64_t next_ = 0;
};

// A pool over `uris` (in that order) whose typed URL is `uris[typed]`, or
// Failure "no URI available".
Result<std::shared_ptr<UriPool>> new_uri_pool(std::vector<std::string> uris,
                                              std::shared_ptr<const Clock> clock = real_clock(),
                                              std::size_t typed = 0);

}  // namespace korvel
