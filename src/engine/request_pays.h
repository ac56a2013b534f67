// When another request for bytes a connection still brings pays: a
// replacement of the connection, a second request for its row, a split of
// its row; and when the link has room for such a request at all. How rates
// compare (slow beside, kSlowFactor) is watchdog/pays.h's.
//
// A second request ends its bytes sooner than the holder ends its own when
// its first byte's wait and its bytes at its rate take less time than the
// holder's bytes at the holder's rate (ends_sooner): a split asks half of an
// open range, a takeover of a slow holder's last piece asks the whole of it.
// A replacement connection
// pays once it brings kSlowFactor times the rate of the connection it
// replaced (that connection would now be slow beside it).
// A link full of the transfer's connections has no room for another: while
// the connections at work together go kLinkFullShare of what the transfer
// usually went or more, a connection that ended left its share to the
// others, and a new request for bytes another connection still brings only
// takes from them and wastes that one's bytes in flight. Where every
// connection is held to its own rate, the total falls as connections end,
// or a fresh connection brings more than the one it replaced: the link has
// room again. The bytes a cut wastes are those in flight, the cut
// connection's rate times the wait for a first byte: below
// kShortFirstByteWait they are next to none, a request that finds the link
// full costs nothing, and one that finds it held per connection brings much,
// so the link is taken to have room. Before the totals tell, the heads do: a
// queue builds only in front of a link that is full, and every request
// waits behind it, so once a head waits kShortFirstByteWait longer than the
// shortest one did, the link has no room.
// Pure arithmetic; nothing fails.
#pragma once

#include <chrono>

#include "watchdog/pays.h"

namespace korvel {

inline constexpr double kLinkFullShare = 0.8;
inline constexpr std::chrono::milliseconds kShortFirstByteWait{50};

// Whether a request for `bytes` at `rate`, its first byte coming `wait`
// after it is sent, ends them sooner than a holder ends its `held` bytes at
// `holder_rate`.
inline bool ends_sooner(std::chrono::nanoseconds wait, double bytes, double rate, double held,
                        double holder_rate) {
  return rate > 0.0 && std::chrono::duration<double>(wait).count() + bytes / rate < held / holder_rate;
}

// Whether a replacement bringing `rate` pays for a connection that brought `replaced`.
constexpr bool replacement_pays(double rate, double replaced) {
  return rate > 0.0 && rate >= kSlowFactor * replaced;
}

// Whether a link on which the transfer usually goes `usual` has room for
// another request while it goes `total` (unknown `usual`, 0: it has), a
// request's first byte coming `first_byte_wait` after it is sent.
constexpr bool link_has_room(double total, double usual, std::chrono::nanoseconds first_byte_wait) {
  return first_byte_wait < kShortFirstByteWait || !(usual > 0.0) || total < kLinkFullShare * usual;
}

// Whether a head that waited `last` after its request shows a queue in front
// of the link whose shortest head waited `shortest`.
constexpr bool queue_in_front(std::chrono::nanoseconds last, std::chrono::nanoseconds shortest) {
  return last - shortest >= kShortFirstByteWait;
}

}  // namespace korvel
