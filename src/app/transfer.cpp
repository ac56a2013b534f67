#include "app/transfer.h"

#include <chrono>
#include <exception>

#include "app/media_route.h"
#include "app/target_event.h"
#include "app/target_summary.h"
#include "app/transfer_direct.h"
#include "app/transfer_targets.h"
#include "core/config.h"
#include "core/proxy.h"
#include "core/url_helpers.h"
#include "net/client.h"
#include "net/isp.h"
#include "net/probe.h"
#include "net/routing.h"
#include "platform/runtime.h"

namespace korvel {
namespace {

constexpr std::chrono::seconds kProbeTimeout{10};

std::optional<UrlProbe> probe_with_shared_clients(App& app, const Cli& cli, const std::string& target) {
  Result<HttpClients> clients = build_http_clients(standard_http_settings(cli.proxy, cli.doh_endpoint));
  if (!clients) return std::nullopt;
  try {
    UrlProbe probe = app.runtime().block_on(probe_url(kProbeTimeout, *clients, target, {}));
    // Nothing answered: classify as without a probe.
    if (probe.status == 0 && !probe.ok) return std::nullopt;
    return probe;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void announce(App& app, const Cli& cli, const std::string& target, const TargetSummary& summary) {
  emit_event(app, cli.json, target_classified_record(target, summary));
}

std::int32_t run_one_target(App& app, const Cli& cli, const std::string& target,
                            const std::string& isp, const TransferRoadDeps& deps,
                            std::int32_t status) {
  std::optional<UrlProbe> probe;
  if (probe_due(target)) probe = deps.probe(app, cli, target);
  const StreamingSiteCheck media_check;
  const ClassifiedTarget classified = classify_target(target, probe, media_check);
  announce(app, cli, target, summarize_target(target, classified));

  if (const auto* media = std::get_if<MediaTarget>(&classified)) {
    return run_media_target(app, target, *media, cli, isp, status);
  }
  return apply_direct_run(app, cli.json,
                          run_direct_target(app, target, classified, cli, isp, deps.engine), status);
}

}  // namespace

TransferRoadDeps transfer_road_deps() {
  TransferRoadDeps deps;
  deps.resolve_isp = [](std::string_view configured) { return resolve_isp_option(configured); };
  deps.probe = probe_with_shared_clients;
  deps.engine = engine_steps();
  return deps;
}

bool probe_due(std::string_view target) {
  const bool http = target.starts_with("http://") || target.starts_with("https://");
  return http && !is_streaming_site_url(target);
}

std::int32_t apply_direct_run(App& app, bool json, const Result<std::int32_t>& run,
                              std::int32_t status) {
  if (!run) return report_error(app, json, run.error());
  return *run != 0 ? *run : status;
}

int run_transfers(App& app, const Cli& cli, const TransferRoadDeps& deps) {
  CollectedTargets collected = collect_targets(cli);
  std::int32_t status = 0;
  if (collected.input_error) status = report_error(app, cli.json, *collected.input_error);
  if (collected.targets.empty()) {
    return report_error(app, cli.json, Outcome::usage("no download targets supplied"));
  }

  // One proxy serves every target and every client: one that cannot be a proxy
  // ends the command before the first target, whatever kinds the targets are.
  if (Result<ProxyRoute> route = build_proxy_route(cli.proxy, *deps.env); !route) {
    return report_error(app, cli.json, route.error());
  }

  const std::string isp = deps.resolve_isp(effective_isp(app.config));
  for (const std::string& target : collected.targets) {
    status = run_one_target(app, cli, target, isp, deps, status);
  }
  return status;
}

int run_transfers(App& app, const Cli& cli) { return run_transfers(app, cli, transfer_road_deps()); }

}  // namespace korvel
