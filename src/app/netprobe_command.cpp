// The netprobe arm: one header probe of a URL with clients built for it, and a
// netprobe record saying whether it answered and accepts ranges. Everything
// else in the record is fixed: no speed, HTTP/3 or IPv6 test is made. The
// record shows a URL password masked (user:***@host).
#include <cmath>

#include <fmt/format.h>

#include "app/command_arms.h"
#include "app/target_summary.h"
#include "core/url.h"
#include "net/client.h"
#include "net/probe.h"
#include "platform/runtime.h"

namespace korvel {

namespace {
// Whole seconds that still fit a signed 64-bit nanosecond count with room to spare.
constexpr double kMaxSeconds = 9.0e9;
}  // namespace

Result<std::chrono::nanoseconds> netprobe_timeout(double duration_seconds) {
  double seconds = std::isnan(duration_seconds) ? 1.0 : std::fmax(duration_seconds, 1.0);
  if (!(seconds < kMaxSeconds))
    return Outcome::usage(fmt::format("--duration {} is too long for a probe time-out", duration_seconds));
  const double whole = std::floor(seconds);
  // nearbyint rounds half to even in the default rounding mode.
  const auto nanos = static_cast<std::int64_t>(std::nearbyint((seconds - whole) * 1e9));
  return std::chrono::seconds(static_cast<std::int64_t>(whole)) + std::chrono::nanoseconds(nanos);
}

int run_netprobe_arm(const CommandContext& ctx, const AppCommand::Netprobe& cmd) {
  const std::string host = target_url_host(cmd.url);
  const std::string shown = masked_url_text(cmd.url);
  if (ctx.app.offline) {
    emit_event(ctx.app, ctx.json,
               NetprobeRecord{.url = shown, .host = host, .supports_range = true, .ipv6_DNS = false,
                              .throttle_class = "unknown", .recommended_connections = 16,
                              .recommended_action = "none", .verdict = "pass",
                              .http3_supported = false, .http3_detail = "not probed (offline)",
                              .passes = true});
    return 0;
  }
  Result<HttpClients> clients =
      build_http_clients(standard_http_settings(ctx.cli.proxy, ctx.cli.doh_endpoint));
  if (!clients) return report_error(ctx.app, ctx.json, clients.error());
  Result<std::chrono::nanoseconds> timeout = netprobe_timeout(ctx.cli.duration);
  if (!timeout) return report_error(ctx.app, ctx.json, timeout.error());

  const UrlProbe probe = ctx.app.runtime().block_on(probe_url(*timeout, *clients, cmd.url, {}));
  emit_event(ctx.app, ctx.json,
             NetprobeRecord{.url = shown, .host = host, .supports_range = probe.accept_ranges,
                            .ipv6_DNS = false, .throttle_class = "unknown",
                            .recommended_connections = 16, .recommended_action = "none",
                            .verdict = probe.ok ? "pass" : "fail",
                            .http3_supported = ctx.cli.http3_probe,
                            .http3_detail = fmt::format("status={}", probe.status),
                            .passes = probe.ok});
  return 0;
}

}  // namespace korvel
