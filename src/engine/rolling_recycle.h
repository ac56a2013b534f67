// The plan of one recycle of a transfer's connections, replaced a few at a
// time and judged by what the replacements bring. The connections a recycle
// finds slow or idle are queued, slowest first; a replacement (a worker on a
// fresh connection) is started for the next one while fewer than the wave's
// size are under way. A replacement asks for its connection's row and takes
// it over once its head comes; the coordinator then closes the connection it
// replaced, and judges the replacement: one that brings clearly more than the
// connection it replaced, and on a full link more than the connections beside
// it as well (replacement_paid), pays; one that does not ends the recycle, so
// that a link where a fresh connection is no faster than the others (the
// user's own slow link, a shaping per flow) is not cut again and again. The
// wave is one replacement until one has paid; it then grows by one with
// every take-over, up to kRecycleWave. When no connection delivers at all,
// the recycle starts with the full wave and every replacement that brings a
// byte pays.
// A replacement that ends without taking over (refused, reset, no head
// within the head wait) while its connection still holds the row it was to
// take ends the recycle too: no further replacement starts, and the
// connection stays, so a server that serves a fixed number of connections
// keeps the ones it serves. A connection that finished that row meanwhile
// and took another refused nothing. A replacement refused by another URL
// than its connection's (a mirror that began answering ranges whole, or
// answers busy) says nothing of the server that connection is on: that
// costs the URL that refused (the URI pool passes it over, caps or rests
// it), not the recycle, and the connection is replaced once more, from the
// URLs left.
//
// Bookkeeping only, on the transfer's executor thread; nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace korvel {

// The most replacements under way at once.
inline constexpr std::uint32_t kRecycleWave = 4;

// A connection queued for replacement: its id and its recent rate, and
// whether the link was full when its replacement started (a fresh connection
// on a full link only takes its share from the others).
struct Replaceable {
  std::uint32_t id = 0;
  double rate = 0.0;
  bool link_full = false;
  bool again = false;  // queued again after another URL refused its replacement
};

class RollingRecycle {
 public:
  // Starts a recycle of `slow` (slowest first), unless one is under way;
  // `none_delivering`: with the full wave at once.
  void start(std::vector<Replaceable> slow, bool none_delivering = false);
  bool active() const { return !queue_.empty() || !replacing_.empty() || !judging_.empty(); }
  // The next connection to replace, when the wave has room for it.
  std::optional<Replaceable> next();
  // Worker `replacement` was started for connection `replaced`, to take over
  // its row beginning at `row_start`.
  void replacing(std::uint32_t replacement, Replaceable replaced, std::uint64_t row_start);
  // The connection a replacement under way replaces, if `id` is one.
  std::optional<std::uint32_t> replaced_by(std::uint32_t id) const;
  // `replacement` took its connection's row over: it is judged from now on.
  void took_over(std::uint32_t replacement);
  // The replacements being judged, with the connection each replaced.
  const std::map<std::uint32_t, Replaceable>& judging() const { return judging_; }
  // The verdict on a replacement being judged.
  void judged(std::uint32_t replacement, bool paid);
  // `replacement` ended. Before taking over: its connection now holds a row
  // beginning at `row_now` (nullopt: none); holding the row it was to take
  // means the replacement was refused, and the recycle ends, unless it was
  // refused `elsewhere` (by another URL than its connection's): the
  // connection is then queued first again, once. While being judged (it
  // finished the row it took over first): no verdict, and its place in the
  // wave is free for the next.
  void ended(std::uint32_t replacement, std::optional<std::uint64_t> row_now, bool elsewhere = false);
  // No id is free for a replacement: with none under way (whose end would make
  // room) the recycle ends, so that a later one can start.
  void no_room();

 private:
  struct Under {
    Replaceable replaced;
    std::uint64_t row_start = 0;
  };
  std::deque<Replaceable> queue_;
  std::map<std::uint32_t, Under> replacing_;  // replacement -> what it replaces
  std::map<std::uint32_t, Replaceable> judging_;  // replacement -> what it replaced
  std::uint32_t wave_ = 1;
  bool paid_ = false;  // a replacement of this recycle paid
};

}  // namespace korvel
