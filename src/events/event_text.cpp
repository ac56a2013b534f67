#include "events/event_text.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "events/progress_display.h"

namespace korvel {
namespace {

// The fixed line of each kind, in the order of EventRecord's alternatives.
// Kinds with a line of their own are rendered before this table is consulted.
constexpr std::array<std::string_view, 46> kKindNames = {
    "api_server_started", "auth_remove", "auth_set", "auth_status", "bench",
    "clean", "config", "config_reset", "config_updated", "deferred",
    "diagnose", "doctor", "error", "hashes", "history", "hook_error",
    "hook_executed", "hook_failed", "hook_timeout", "hosts_reset", "info",
    "install_security_check", "interrupted", "launchd_plist_generated",
    "mirror_dropped", "mirror_rejected", "netprobe", "profiles",
    "profiles_reset", "progress", "queue_crash_recovered", "queue_job_added",
    "queue_job_deferred", "queue_job_started", "queue_list", "queue_paused",
    "queue_removed", "queue_resumed", "resilience_event", "result",
    "target_classified", "throttle_launchd_plist_generated", "checksum_verification",
    "watchdog_action", "watchdog_action", "when_fast_probe"};

static_assert(kKindNames.size() == std::variant_size_v<EventRecord>);

class LineRenderer {
 public:
  explicit LineRenderer(const Redactor& redactor) : redactor_(redactor) {}

  std::string operator()(const ErrorRecord& r) const {
    return fmt::format("error: {}", masked(r.message));
  }
  std::string operator()(const ProgressRecord& r) const {
    return render_progress_line(r, redactor_);
  }
  std::string operator()(const ResultRecord& r) const {
    const std::string target = masked(r.target.value_or("unknown"));
    if (r.success) return fmt::format("result: success \u2014 {}", target);
    return fmt::format("result: failure \u2014 {}: {}", target,
                       masked(r.error.value_or("unknown error")));
  }
  std::string operator()(const TargetClassifiedRecord& r) const {
    return fmt::format("target: {} ({})", masked(r.target), masked(r.target_type));
  }
  std::string operator()(const ChecksumVerificationRecord& r) const {
    return fmt::format("verification: {} \u2014 {}", r.verified ? "verified" : "failed",
                       masked(r.file));
  }
  template <class Other>
  std::string operator()(const Other&) const {
    constexpr std::size_t index = variant_index<Other>();
    return std::string(kKindNames[index]);
  }

 private:
  template <class R, std::size_t I = 0>
  static constexpr std::size_t variant_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, EventRecord>, R>) {
      return I;
    } else {
      return variant_index<R, I + 1>();
    }
  }

  std::string masked(std::string_view text) const { return scrub_text(redactor_, text); }

  const Redactor& redactor_;
};

}  // namespace

std::string render_event_line(const EventRecord& record, const Redactor& redactor) {
  return std::visit(LineRenderer(redactor), record);
}

std::string render_event_line(const EventRecord& record) {
  return render_event_line(record, current_redactor());
}

}  // namespace korvel
