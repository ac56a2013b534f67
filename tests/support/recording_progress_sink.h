// RecordingProgressSink: a download's progress sink that keeps every snapshot
// and watchdog action it is handed (and each mirror rejected or dropped), with a few questions tests ask of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/progress.h"

namespace korvel::test {

class RecordingProgressSink final : public ProgressSink {
 public:
  void on_progress(const ProgressSnapshot& s) override { snapshots.push_back(s); }
  void on_watchdog_action(const WatchdogAction& a) override { actions.push_back(a); }
  void on_mirror_rejected(const RejectedUri& m) override { rejected.push_back(m); }
  void on_mirror_dropped(const DroppedUri& m) override { dropped.push_back(m); }

  // The most connections any snapshot reported.
  std::uint64_t max_connections() const {
    std::uint64_t m = 0;
    for (const auto& s : snapshots) m = std::max(m, s.connections);
    return m;
  }
  // How many actions of `type` arrived.
  std::size_t count(WatchdogActionType type) const {
    std::size_t n = 0;
    for (const auto& a : actions) n += a.action == type ? 1 : 0;
    return n;
  }

  std::vector<ProgressSnapshot> snapshots;
  std::vector<WatchdogAction> actions;
  std::vector<RejectedUri> rejected;
  std::vector<DroppedUri> dropped;
};

}  // namespace korvel::test
