/*
 * Derives the connection count, the tool command and the resolver settings that package runs
 * share.
 */
#include "package/package_context.h"

#include <chrono>

namespace korvel {

// Zero and negative numbers give 1, so a later cast to an unsigned count cannot wrap: -1 would
// become 4294967295.
std::int32_t package_connections(std::int32_t configured) { return configured >= 2 ? configured : 1; }

Result<CommandOutput> run_tool(const PackageContext& ctx, const std::string& program,
                               std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  return ctx.runner->run_process(spec);
}

ResolverSettings package_resolver_settings(const PackageContext& ctx) {
  ResolverSettings settings;
  settings.proxy = ctx.proxy;
  settings.doh_endpoint = ctx.doh_endpoint;
  settings.request_timeout = std::chrono::seconds(15);
  return settings;
}

}  // namespace korvel
