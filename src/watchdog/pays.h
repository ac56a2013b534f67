// How rates of one transfer compare, and when a recycle paid: the rules the
// watchdog's judgement of its recycles and the engine's judgement of its
// connections and URLs share. What a single request, split or replacement
// costs on the link is the engine's alone (engine/request_pays.h).
//
// Two comparisons, of two strengths, each erring toward what was going on:
//   - Connections go alike when the fastest is within kAlikeFactor of the
//     slowest. The watchdog holds its recycles back for alike connections
//     that a recycle did not speed up (the link itself, or a link shared
//     with other traffic), so it wants them clearly alike: a spread wider
//     than that may be one connection throttled, and is worth a recycle.
//   - A rate is slow beside another when it is below that one divided by
//     kSlowFactor: a connection beside the best one streaming with it, a URL
//     beside the fastest URL, the connections of a transfer together beside
//     the best the transfer went. The engine replaces, or passes over, only
//     what is clearly slow, since a fresh request costs a round trip and the
//     bytes in flight, and pays only by bringing that much more
//     (engine/request_pays.h).
//   Between the two (a spread of 2 to 4) the watchdog asks for a recycle and
//   the engine finds no connection worth replacing.
// A recycle replaces only the connections found slow, so the transfer as a
// whole cannot be asked for as much: a recycle pays once the transfer's best
// speed after it reaches kRecyclePaysFactor times the speed it was made at.
// Pure arithmetic; nothing fails.
#pragma once

namespace korvel {

inline constexpr double kSlowFactor = 4.0;
inline constexpr double kAlikeFactor = 2.0;
inline constexpr double kRecyclePaysFactor = 1.5;

// Whether `rate` is slow beside `best`.
constexpr bool slow_beside(double rate, double best) { return rate * kSlowFactor < best; }

// Whether connections whose slowest goes `slowest` and whose fastest goes
// `fastest` go alike (a slowest of 0 is no rate: never alike).
constexpr bool go_alike(double slowest, double fastest) {
  return slowest > 0.0 && fastest <= kAlikeFactor * slowest;
}

// Whether a recycle made at `speed_before` paid, the transfer's best speed
// after it being `best_after`.
constexpr bool recycle_pays(double best_after, double speed_before) {
  return best_after >= kRecyclePaysFactor * speed_before;
}

}  // namespace korvel
