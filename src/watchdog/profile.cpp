#include "watchdog/profile.h"

#include <algorithm>

#include "core/text.h"

namespace korvel {

LearnedProfile default_learned_profile() { return LearnedProfile{}; }

bool same_profile_key(const LearnedProfile& a, const LearnedProfile& b) {
  return iequals_ascii(a.host, b.host) && a.hour_bucket == b.hour_bucket &&
         a.network_id == b.network_id;
}

namespace {

// 3: hour and network match, 2: network only, 1: hour only, 0: neither.
int match_rank(const LearnedProfile& p, std::int32_t hour_bucket, std::string_view network_id) {
  const bool hour = p.hour_bucket == hour_bucket;
  const bool network = p.network_id == network_id;
  if (hour && network) return 3;
  if (network) return 2;
  if (hour) return 1;
  return 0;
}

// Three-way comparison where values that are not comparable (NaN) count as equal.
int compare_speed(double a, double b) {
  if (a > b) return 1;
  if (a < b) return -1;
  return 0;
}

// Whether candidate ranks at least as high as current: match rank, then the
// larger speed_after, then the later update (negative epochs count as 0).
bool ranks_at_least(const LearnedProfile& candidate, const LearnedProfile& current,
                    std::int32_t hour_bucket, std::string_view network_id) {
  const int rank = match_rank(candidate, hour_bucket, network_id) -
                   match_rank(current, hour_bucket, network_id);
  if (rank != 0) return rank > 0;
  const int speed = compare_speed(candidate.speed_after, current.speed_after);
  if (speed != 0) return speed > 0;
  return compare_speed(std::max(candidate.updated_epoch, 0.0),
                       std::max(current.updated_epoch, 0.0)) >= 0;
}

}  // namespace

std::optional<LearnedProfile> InMemoryProfileStore::profile_lookup(
    std::string_view host, std::int32_t hour_bucket, std::string_view network_id) const {
  const std::string wanted = ascii_lower(host);
  std::lock_guard lock(mutex_);
  const LearnedProfile* best = nullptr;
  for (const LearnedProfile& p : profiles_) {
    if (!iequals_ascii(p.host, wanted)) continue;
    // On a complete tie the profile stored later wins.
    if (best == nullptr || ranks_at_least(p, *best, hour_bucket, network_id)) best = &p;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

void InMemoryProfileStore::profile_record(const LearnedProfile& profile) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const LearnedProfile& p) {
    return same_profile_key(p, profile);
  });
  if (it != profiles_.end()) {
    *it = profile;
  } else {
    profiles_.push_back(profile);
  }
}

std::vector<LearnedProfile> InMemoryProfileStore::profiles() const {
  std::lock_guard lock(mutex_);
  return profiles_;
}

}  // namespace korvel
