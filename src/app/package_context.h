// The application's side of the install, pip and brew commands: the
// PackageContext built from the App for one pip or brew command (a new HTTP
// client, a new downloader around the App's output and a copy of the
// configuration, the App's process runner), the install command's context,
// and the three services the dispatcher calls, each driving its command to
// completion on the App's runtime.
//
// Error conventions: package_context fails only when the HTTP client cannot be
// built (that Outcome unchanged). The services hand the command's Outcome back
// unchanged; an exception escaping a command becomes a Failure.
#pragma once

#include <filesystem>
#include <string>

#include "app/app.h"
#include "app/services.h"
#include "package/package_context.h"
#include "package/release_install.h"

namespace korvel {

Result<PackageContext> package_context(App& app, bool json);

// The install command's context: progress drawn when not in JSON mode,
// watchdog actions as JSON lines in JSON mode.
InstallContext install_context(App& app, bool json);

Result<std::filesystem::path> install_tool_service(App& app, const std::string& target, bool json);
Result<PackageRunResult> pip_service(App& app, bool json, const std::string& package, bool upgrade);
Result<PackageRunResult> brew_service(App& app, bool json, const std::string& formula, BrewOperation operation);

}  // namespace korvel
