/*
 * Connects the command arms to the functions that do the work, and adapts general post-processing
 * to the extract command. The default set fills every callable in CommandServices, so the arms'
 * checks for an empty one matter only for sets built otherwise. Those checks all word their
 * failure through missing_service_error.
 */
#include "app/services.h"

#include <fmt/format.h>

#include "app/package_context.h"
#include "app/token_input.h"
#include "app/transfer.h"
#include "postproc/postprocess.h"

namespace korvel {

Result<ExtractReport> extract_with_postprocess(const std::string& archive,
                                               const std::optional<std::string>& destination) {
  PostprocessOptions options;
  options.path = archive;
  // Without a destination the option keeps its default.
  if (destination) options.destination = *destination;
  options.extract_enabled = true;
  auto report = postprocess_file(options);
  if (!report) return std::move(report).error();
  // Starts with the extracted flag alone; the renamed members are then moved out of the local
  // report.
  ExtractReport out{report->archive_extracted};
  for (RenamedMember& m : report->renamed) out.renamed.emplace_back(std::move(m.member), std::move(m.path));
  return out;
}

CommandServices default_command_services() {
  CommandServices services;
  services.run_transfers = [](App& app, const Cli& cli) { return run_transfers(app, cli); };
  services.install_release_tool = &install_tool_service;
  services.extract_archive = &extract_with_postprocess;
  services.pip_command = &pip_service;
  services.brew_command = &brew_service;
  services.read_token_line = &read_token_line_from_stdin;
  return services;
}

Outcome missing_service_error(std::string_view what) {
  return Outcome::failure(fmt::format("{} support is not built into this korvel yet", what));
}

}  // namespace korvel
