// Per-transfer watchdog settings (TransferOptions, declared by the engine) made
// from the user configuration, the local hour and a few caller values, the
// local hour itself, and the provider that package downloads use to make them.
//
// Error conventions: nothing here fails. An anti_throttle text that is not a
// rate is ignored (the caller's floor stays).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "engine/transfer_options.h"

namespace korvel {

// The watchdog settings of one transfer. `hour` is normally 0..23 (any value
// is taken modulo 24); `connections` is clamped to 1..16.
TransferOptions transfer_options(const KRVConfig& config, std::int32_t hour, std::string_view host,
                                 std::int32_t connections, double caller_floor_bps,
                                 bool recycle_enabled);

// ((utc_seconds + offset_seconds) modulo 86400, never negative) / 3600.
std::int32_t local_hour_from(std::int64_t utc_seconds, std::int64_t offset_seconds);
// The hour of the local clock now (0..23).
std::int32_t local_hour_now();

// Holds its own copy of the configuration; never reads config.json again.
class TransferOptionsProvider {
 public:
  explicit TransferOptionsProvider(KRVConfig config) : config_(std::move(config)) {}

  // transfer_options for the current local hour, floor 0.0, recycling allowed.
  TransferOptions transfer_options_for_now(std::string_view host, std::int32_t connections) const;
  // The same call; the configuration copy is released afterwards.
  TransferOptions into_transfer_options(std::string_view host, std::int32_t connections) &&;

 private:
  KRVConfig config_;
};

using SharedTransferOptionsProvider = std::shared_ptr<const TransferOptionsProvider>;

}  // namespace korvel
