// The plan of one recycle of a transfer's connections, replaced a few at a
// time: the connections a recycle finds slow or idle are queued, slowest
// first; a replacement (a worker on a fresh connection) is started for the
// next one while fewer than the wave's size are under way. A replacement asks
// for its connection's row and takes it over once its head comes; the
// coordinator then closes the connection it replaced, and the wave grows by
// one, up to kRecycleWave. A replacement that ends without taking over
// (refused, reset, no head within the head wait) while its connection still
// holds the row ends the recycle: no further replacement starts, and the
// connection stays, so a server that serves a fixed number of connections
// keeps the ones it serves.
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

class RollingRecycle {
 public:
  // Starts a recycle of `slow` (slowest first), unless one is under way.
  void start(std::vector<std::uint32_t> slow);
  bool active() const { return !queue_.empty() || !replacing_.empty(); }
  // The next connection to replace, when the wave has room for it.
  std::optional<std::uint32_t> next();
  // Worker `replacement` was started for connection `replaced`.
  void replacing(std::uint32_t replacement, std::uint32_t replaced);
  // The connection a replacement under way replaces, if `id` is one.
  std::optional<std::uint32_t> replaced_by(std::uint32_t id) const;
  // `replacement` took its connection's row over: the wave grows.
  void took_over(std::uint32_t replacement);
  // `replacement` ended without taking over; `refused`: its connection still
  // holds the row, and the recycle ends.
  void ended(std::uint32_t replacement, bool refused);
  // No id is free for a replacement: with none under way (whose end would make
  // room) the recycle ends, so that a later one can start.
  void no_room();

 private:
  std::deque<std::uint32_t> queue_;
  std::map<std::uint32_t, std::uint32_t> replacing_;  // replacement -> replaced
  std::uint32_t wave_ = 1;
};

}  // namespace korvel
