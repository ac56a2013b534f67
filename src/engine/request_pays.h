// When another request for bytes a connection still brings pays: the one
// place that says so. How rates compare (slow beside, kSlowFactor) is
// watchdog/pays.h's, which the watchdog shares; the arithmetic here is pure,
// and the predicates below judge it on the transfer's shared record.
//
// The requests: a replacement of the connection, a second request for its
// row, a split of its row; and when the link has room for such a request.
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
// Nothing here fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/shared_transfer.h"
#include "watchdog/pays.h"

namespace korvel {

inline constexpr double kLinkFullShare = 0.8;
inline constexpr std::chrono::milliseconds kShortFirstByteWait{50};
// Connections are left behind once at most one in this many is at work.
inline constexpr std::size_t kLeftBehind = 4;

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

// ---- Judged on the transfer's shared record.

// A connection is slow when its recent rate is slow beside (watchdog/pays.h)
// the best recent rate of the connections streaming with it; a replacement
// pays as engine/request_pays.h says.
// A replacement that has not paid after streaming this long does not pay.
inline constexpr std::chrono::seconds kReplacementJudged{2};

// Whether a recycle leaves worker `id` alone at `now` whatever the others do:
// between requests, waiting for its head, or streaming for less than a
// quarter of a window.
bool spared_by_recycle(const SharedTransfer& t, std::uint32_t id, SteadyTime now);
// The recent rate of every connection streaming an answer at `now`, but
// those a recycle spares (their rate is not known yet): what the watchdog
// judges alike or straggling; all but worker `besides`, when given.
std::vector<double> connection_rates(const SharedTransfer& t, SteadyTime now,
                                     std::optional<std::uint32_t> besides = std::nullopt);
// Whether a recycle may replace connections at `now`: while the link has
// room, or while no replacement was judged within kVerdictHolds (a total that
// holds at a throttled rate may yet be every answer throttled after its first
// bytes: one replacement tells).
bool recycle_room(const SharedTransfer& t, SteadyTime now);
// What a recycle finds among the workers `ids` at `now`.
struct RecycleCandidates {
  // Slowest first: the idle ones and those slow beside the others; and when
  // they are together slow beside the best the transfer once went, both
  // now and over the last link ticks (link_total_lately), every connection
  // judged; of these, a delivering one only where asking its row again pays
  // (second_request_pays), so that these are the connections a recycle
  // replaces. None when they are alike and
  // the transfer never went that much faster, and none without
  // recycle_room: another connection would only take from the others.
  std::vector<std::uint32_t> ids;
  std::vector<double> rates;  // the recent rate of each, in the same order
  bool none_delivering = false;  // no connection brought a byte in its window
};
RecycleCandidates recycle_candidates(const SharedTransfer& t, const std::vector<std::uint32_t>& ids,
                                     SteadyTime now);
// The verdict on replacement `id`, which took over from a connection whose
// recent rate was `replaced_rate`: true once it paid (replacement_pays) (over
// half a window at least, so a first burst is no rate), false once it
// streamed kReplacementJudged without, or stopped streaming; nullopt while
// undecided. Where the link was full when the replacement started
// (`link_full`) it pays only by bringing as much beside the connections
// streaming with it (their median rate): on a link the connections share,
// one that a moment's unfairness left slow is no measure, as any fresh
// connection takes its share from the others.
std::optional<bool> replacement_paid(const SharedTransfer& t, std::uint32_t id, double replaced_rate,
                                     bool link_full, SteadyTime now);
// Whether a second request for a row whose holder still streams at `rate`
// with `open` bytes left pays: its first byte comes `latency` after it is
// sent, and the holder's bytes of that time come twice (in the new answer,
// and in flight to the holder when it is closed). It pays when, even at
// kSlowFactor times the holder's rate (what a replacement must bring
// to pay), it would end the row sooner than the holder: an idle holder (rate
// 0) is always worth asking again, a delivering one only while the row is
// long beside what it brings within the latency.
bool second_request_pays(double rate, std::uint64_t open, std::chrono::nanoseconds latency);
// Whether worker `asker` splitting `row` pays at `now`: the split's half is
// asked for again while the row's holder may still deliver it, and the
// holder's bytes in flight past the split point come for nothing. It pays
// never while the holder's answer is on its way (answer_on_its_way), only
// while the link has room (link_room), and then when the holder is not
// delivering, or when the asker, at its own recent
// rate (the holder's when it has none) and after the time a head takes now,
// would end its half sooner than the holder would end the whole row at its
// recent rate.
bool split_pays(const SharedTransfer& t, std::uint32_t asker, const Segment& row, SteadyTime now);
// Whether worker `taker`, free while nothing is left to hand out or split,
// taking over the rest of `row` pays at `now`: its holder is slow beside the
// taker's rate (its recent rate, or the speed of its last request's URL when
// that is more; watchdog/pays.h), the link has room (link_room), and
// the taker, after the time a head takes now, would end the row's open bytes
// sooner than the holder at its recent rate. Holders that deliver nothing
// are left to the recycle and to their own deadlines.
bool takeover_pays(const SharedTransfer& t, std::uint32_t taker, const Segment& row, SteadyTime now);
// Whether a fresh connection taking over the rest of `row` pays at `now`, asked
// where a free connection has nothing left to take, split or take over: the
// server rations no connections (RetryPacing::connection_cap), no request waits
// for its head, most of the transfer's connections have left the link (at most
// one in kLeftBehind is at work) and those at work together go below
// kLinkFullShare of the link's usual total (the median of its ticks). A sender
// paces a connection by the share of the link it last had: those left last may
// go at their old shares for seconds while the link idles, where a new
// connection starts at what the link has free. What the link has free (the
// usual total less what the connections at work go now) is shared among them;
// it pays where that share is twice the holder's rate at least, and a fresh
// connection, after a round trip to open and the shortest head's wait, would
// end the row's open bytes sooner at half that share than the holder at its
// own.
bool left_behind_takeover_pays(const SharedTransfer& t, const Segment& row, SteadyTime now);
// Whether worker `id`'s answer is still on its way at `now`: it waits for its
// head, for less than a head may take behind a full queue
// (RetryPacing::queued_head_wait), and no request sent after it was answered
// first (overtaken); or it waits in the queue of a server that closes its
// connections (server_closes_connections). Its bytes come in the order
// asked: a second request for them would only come behind.
bool answer_on_its_way(const SharedTransfer& t, std::uint32_t id, SteadyTime now);
// A verdict on a replacement is evidence of room, or of none, for this long.
inline constexpr std::chrono::seconds kVerdictHolds{10};
// Whether the link has room at `now` for a request asking bytes that a
// connection still brings (link_has_room): the transfer's total since the
// last tick but one beside the median of its totals from tick to tick and
// the first-byte wait; while fewer than four ticks are kept, room unless the
// last head waited behind a queue (queue_in_front); and room within
// kVerdictHolds of a replacement that paid.
bool link_room(const SharedTransfer& t, SteadyTime now);
// How long a request sent now waits for its first byte: the last head's
// wait, or the link's round trip as a delivering connection measured it
// lately, whichever is longer.
std::chrono::nanoseconds first_byte_wait(const SharedTransfer& t, SteadyTime now);
}  // namespace korvel
