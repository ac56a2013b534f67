// The services of other subsystems that the command dispatcher reaches: the
// download road, tool installs, archive extraction, the pip and brew commands,
// and reading a token line from standard input. Each is one callable held in
// CommandServices, so the dispatcher stays the same when a subsystem plugs in
// and tests run the arms against substitutes.
//
// Error conventions: a service reports failures as an Outcome (the arm hands it
// to report_error unchanged). An empty callable means the service is not part
// of this build; the arm then reports missing_service_error(...) and exits 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/outcome.h"

namespace korvel {

class App;
struct Cli;

// The whole download command (targets, classification, routes, records); it
// reports its own failures and returns the process exit status.
using DownloadRunner = std::function<int(App& app, const Cli& cli)>;

// Installs a tool from its latest release; the path of the installed program.
using ToolInstaller =
    std::function<Result<std::filesystem::path>(App& app, const std::string& target, bool json)>;

// What an extraction did: whether an extractor handled the archive (false
// for a suffix no extractor knows), and the members it wrote under a changed
// name (a stored name of korvel's own forms), with the path written.
struct ExtractReport {
  bool extracted = false;
  std::vector<std::pair<std::string, std::filesystem::path>> renamed{};
};

// Extracts an archive (into `destination`, or beside it).
using ArchiveExtractor = std::function<Result<ExtractReport>(
    const std::string& archive, const std::optional<std::string>& destination)>;

// What a pip or brew run ends with when it does not fail outright.
struct PackageRunResult {
  std::string text;                  // not shown
  std::optional<std::string> error;
  std::int32_t exit_status = 0;
  bool success = false;
};

enum class BrewOperation : std::uint8_t { Install = 0, Update = 1, Upgrade = 2 };

// Builds the package context and runs the command to completion.
using PipRunner = std::function<Result<PackageRunResult>(App& app, bool json,
                                                         const std::string& package, bool upgrade)>;
using BrewRunner = std::function<Result<PackageRunResult>(App& app, bool json,
                                                          const std::string& formula,
                                                          BrewOperation operation)>;

// One line of standard input as raw bytes, its line end included when there
// was one; whatever was read before a read error.
using LineReader = std::function<std::string()>;

struct CommandServices {
  DownloadRunner run_transfers;
  ToolInstaller install_release_tool;
  ArchiveExtractor extract_archive;
  PipRunner pip_command;
  BrewRunner brew_command;
  LineReader read_token_line;
};

// The extract command's road: post-processing with extraction alone, into
// the destination or beside the archive.
Result<ExtractReport> extract_with_postprocess(const std::string& archive,
                                               const std::optional<std::string>& destination);

// The services of this build.
CommandServices default_command_services();

// Failure "{what} support is not built into this korvel yet".
Outcome missing_service_error(std::string_view what);

}  // namespace korvel
