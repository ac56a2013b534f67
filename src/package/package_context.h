// What the pip and brew commands run with (PackageContext): the site fetcher
// for the registries, the artifact downloader, the process runner, the
// connection count and where the services live; what they give back on
// success (PackageReport); run_tool, through which they start a program; and
// the resolver settings they hand to every resolution.
//
// Error conventions: run_tool gives the runner's Outcome unchanged (a program
// that cannot be started is MissingDependency "cannot start {}: {}"); a
// non-zero exit is no error here. Nothing else fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.h"
#include "net/sites/resolver_settings.h"
#include "net/sites/site_fetcher.h"
#include "package/artifact_download.h"
#include "package/service_bases.h"
#include "platform/child_process.h"

namespace korvel {

struct PackageContext {
  std::optional<std::string> proxy;  // nothing sets it
  std::optional<std::string> doh_endpoint;
  std::shared_ptr<ProcessRunner> runner;
  std::shared_ptr<const SiteFetcher> fetcher;
  std::shared_ptr<const ArtifactDownloader> downloader;
  std::int32_t connections = 1;
  PackageServiceBases bases;
};

struct PackageReport {
  std::int32_t exit_code = 0;
  bool success = true;
};

// The configuration's connection count for package downloads: below 1 gives 1.
std::int32_t package_connections(std::int32_t configured);

// Runs the program with the arguments, no extra environment, in the current directory.
Result<CommandOutput> run_tool(const PackageContext& ctx, const std::string& program,
                               std::vector<std::string> args);

// 15-second request time-out, the context's proxy and DoH endpoint, nothing else.
ResolverSettings package_resolver_settings(const PackageContext& ctx);

}  // namespace korvel
