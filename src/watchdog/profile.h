// Learned per-host profiles: how a transfer to a host behaved when its watchdog
// last recycled it, keyed by (host ignoring ASCII case, hour bucket, network id),
// and the store that keeps them. The program's store lives in memory only.
// Nothing here fails; a lookup that finds nothing returns nullopt.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

struct LearnedProfile {
  std::string host;                              // compared ignoring ASCII case
  std::int32_t hour_bucket = -1;                 // 0..5, -1 unknown
  std::string network_id = "default";            // compared byte for byte
  std::int32_t connections = 16;
  std::string ip_family = "auto";                // "auto", "ipv4" or "ipv6"
  std::string recovery_action = "tier2_pause_unpause";
  double speed_before = 0.0;                     // bytes/s at the recycle
  double speed_after = 0.0;                      // best bytes/s after the recycle, until the next
  bool supports_range = true;
  std::optional<std::string> throttle_class;     // never filled by the watchdog
  std::string updated_at;                        // never filled by the watchdog
  double updated_epoch = 0.0;                    // Unix seconds; <= 0 means never
  std::string source = "watchdog";
};

LearnedProfile default_learned_profile();

// Whether two profiles share a key.
bool same_profile_key(const LearnedProfile& a, const LearnedProfile& b);

// A store shared by reference between watchdogs and whoever made it.
class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  // The best profile for the host (see InMemoryProfileStore), as a copy.
  virtual std::optional<LearnedProfile> profile_lookup(std::string_view host,
                                                       std::int32_t hour_bucket,
                                                       std::string_view network_id) const = 0;
  // Inserts the profile or replaces the one with the same key.
  virtual void profile_record(const LearnedProfile& profile) = 0;
};

// Profiles in insertion order under a mutex; empty when created.
class InMemoryProfileStore final : public ProfileStore {
 public:
  std::optional<LearnedProfile> profile_lookup(std::string_view host, std::int32_t hour_bucket,
                                               std::string_view network_id) const override;
  void profile_record(const LearnedProfile& profile) override;
  // A copy of every stored profile, in insertion order.
  std::vector<LearnedProfile> profiles() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LearnedProfile> profiles_;
};

}  // namespace korvel
