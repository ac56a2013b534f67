// When a rate is slow beside another, and when a change of connections pays:
// the one rule the watchdog's judgement of its recycles and the engine's
// judgements of connections, replacements and URLs share.
//
// A rate is slow beside another when it is below that one divided by
// kSlowFactor: a connection beside the best one streaming with it, a URL
// beside the fastest URL, the connections of a transfer together beside
// the best the transfer went. A replacement connection pays the other way
// round: once it brings kSlowFactor times the rate of the connection it
// replaced (that connection would now be slow beside it). A
// recycle replaces only the connections found slow, so the transfer as a
// whole cannot be asked for as much: a recycle pays once the transfer's best
// speed after it reaches kRecyclePaysFactor times the speed it was made at.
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

namespace korvel {

inline constexpr double kSlowFactor = 4.0;
inline constexpr double kRecyclePaysFactor = 1.5;
inline constexpr double kLinkFullShare = 0.8;
inline constexpr std::chrono::milliseconds kShortFirstByteWait{50};

// Whether `rate` is slow beside `best`.
constexpr bool slow_beside(double rate, double best) { return rate * kSlowFactor < best; }

// Whether a replacement bringing `rate` pays for a connection that brought `replaced`.
constexpr bool replacement_pays(double rate, double replaced) {
  return rate > 0.0 && rate >= kSlowFactor * replaced;
}

// Whether a recycle made at `speed_before` paid, the transfer's best speed
// after it being `best_after`.
constexpr bool recycle_pays(double best_after, double speed_before) {
  return best_after >= kRecyclePaysFactor * speed_before;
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
