/*
 * Gathers what the install, pip and brew commands need from the App and drives each command on the
 * App's runtime. The pip and brew services first build a PackageContext, hand back its error if
 * that fails, and reduce the command's report to a PackageRunResult. Install uses a separate
 * context that has no error result. A fetcher or artifact downloader already set on the App is
 * used in place of a new one, and the json flag decides whether sinks draw progress.
 */
#include "app/package_context.h"

#include "platform/drive_step.h"
#include "app/progress_sink.h"
#include "app/transfer_options.h"
#include "net/client.h"
#include "package/brew_command.h"
#include "package/pip_command.h"
#include "platform/runtime.h"

namespace korvel {
namespace {

// The lambda shares ownership of the provider, so the source stays usable after this function
// returns, and copies of the lambda ask the same provider.
std::shared_ptr<const TransferOptionsSource> options_source(const KRVConfig& config) {
  auto provider = std::make_shared<const TransferOptionsProvider>(config);
  return std::make_shared<const TransferOptionsSource>(
      [provider](std::string_view host, std::int32_t connections) {
        return provider->transfer_options_for_now(host, connections);
      });
}

// As in options_source, the lambda keeps its factory alive; its explicit return type turns the
// concrete sink pointer into a ProgressSink pointer.
std::shared_ptr<const ProgressSinkMaker> printing_sinks(std::shared_ptr<OutputSink> output) {
  auto factory = std::make_shared<const ProgressSinkFactory>(std::move(output));
  return std::make_shared<const ProgressSinkMaker>(
      [factory](const std::string& title, std::optional<std::uint64_t> expected_size) -> std::unique_ptr<ProgressSink> {
        return factory->make_progress_sink(title, expected_size);
      });
}

// Only the exit code and the success flag come from the report; the two leading fields are left
// empty.
PackageRunResult run_result(const PackageReport& report) {
  return PackageRunResult{std::string(), std::nullopt, report.exit_code, report.success};
}

}  // namespace

Result<PackageContext> package_context(App& app, bool json) {
  PackageContext ctx;
  if (app.shared_fetcher) {
    ctx.fetcher = app.shared_fetcher;
  } else {
    Result<HttpClients> clients = build_http_clients(standard_http_settings(std::nullopt, app.config.doh_endpoint));
    if (!clients) return std::move(clients).error();
    ctx.fetcher = make_site_fetcher(std::move(clients).value());
  }
  // In JSON mode the downloader gets a null sink maker, so no progress table can mix with the JSON
  // lines.
  std::shared_ptr<const ProgressSinkMaker> sinks = json ? nullptr : printing_sinks(app.output);
  std::shared_ptr<const TransferOptionsSource> options = options_source(app.config);
  ctx.runner = app.process_runner;
  ctx.doh_endpoint = app.config.doh_endpoint;
  ctx.connections = package_connections(app.config.connections);
  // A downloader set on the App wins, and the sinks and options built above then go unused.
  if (app.artifact_downloader) {
    ctx.downloader = app.artifact_downloader;
  } else {
    ctx.downloader = std::make_shared<const PackageDownloader>(
        PackageDownloaderParts{std::nullopt, app.config.doh_endpoint, std::move(sinks), std::move(options)});
  }
  ctx.bases = package_service_bases();
  return ctx;
}

InstallContext install_context(App& app, bool json) {
  InstallContext ctx;
  ctx.doh_endpoint = app.config.doh_endpoint;
  ctx.bin_dir = app.config.bin_dir;
  ctx.github_api_base = package_service_bases().github_api;
  // Captures the output pointer by value, not the App. Each call makes a sink with its own
  // SharedProgress, and exactly one of the printing and JSON flags is on.
  ctx.sink_factory = [output = app.output, json](const std::string& title, std::optional<std::uint64_t> size) {
    ProgressSinkParts parts{size, title, output, std::make_shared<SharedProgress>(), !json, json};
    return std::unique_ptr<ProgressSink>(std::make_unique<TransferProgressSink>(std::move(parts)));
  };
  ctx.options_provider = [provider = TransferOptionsProvider(app.config)](std::string_view host, std::int32_t n) {
    return provider.transfer_options_for_now(host, n);
  };
  return ctx;
}

Result<std::filesystem::path> install_tool_service(App& app, const std::string& target, bool json) {
  return drive_step(app.runtime(), install_release_tool(target, install_context(app, json)), "install");
}

Result<PackageRunResult> pip_service(App& app, bool json, const std::string& package, bool upgrade) {
  Result<PackageContext> ctx = package_context(app, json);
  if (!ctx) return std::move(ctx).error();
  Result<PackageReport> report = drive_step(app.runtime(), pip_command(package, *ctx, upgrade), "pip");
  if (!report) return std::move(report).error();
  return run_result(*report);
}

Result<PackageRunResult> brew_service(App& app, bool json, const std::string& formula, BrewOperation operation) {
  Result<PackageContext> ctx = package_context(app, json);
  if (!ctx) return std::move(ctx).error();
  // Any operation other than Install or Upgrade is run as Update.
  const BrewMode mode = operation == BrewOperation::Install   ? BrewMode::Install
                        : operation == BrewOperation::Upgrade ? BrewMode::Upgrade
                                                              : BrewMode::Update;
  Result<PackageReport> report = drive_step(app.runtime(), brew_command(formula, *ctx, mode), "brew");
  if (!report) return std::move(report).error();
  return run_result(*report);
}

}  // namespace korvel
