// The arms that hand their work to another subsystem through CommandServices:
// download, install, extract, pip and brew.
#include <filesystem>

#include "app/command_arms.h"
#include "app/commands.h"
#include "core/quoted_form.h"
#include "core/text.h"

namespace korvel {

// The callable is tested first because calling an empty std::function throws. There is no offline
// check here; the runner receives the App and the options whole.
int run_download_arm(const CommandContext& ctx) {
  if (!ctx.app.services.run_transfers)
    return report_error(ctx.app, ctx.json, missing_service_error("download"));
  return ctx.app.services.run_transfers(ctx.app, ctx.cli);
}

// Offline is tested before the service, so an offline run reports the missing network even when
// the installer is absent too. Success emits a result record that carries the installed program's
// path.
int run_install_arm(const CommandContext& ctx, const AppCommand::Install& cmd) {
  if (ctx.app.offline) return report_error(ctx.app, ctx.json, Outcome::failure("install requires network"));
  if (!ctx.app.services.install_release_tool)
    return report_error(ctx.app, ctx.json, missing_service_error("tool install"));
  Result<std::filesystem::path> installed =
      ctx.app.services.install_release_tool(ctx.app, cmd.target, ctx.json);
  if (!installed) return report_error(ctx.app, ctx.json, installed.error());
  ResultRecord record = result_record("install", cmd.target, true, std::nullopt);
  record.file_path = utf8_lossy(installed->string());
  emit_event(ctx.app, ctx.json, std::move(record));
  return 0;
}

namespace {

// Each member written under a changed name is said as a changed download
// name is: in a text line " — member "NAME" saved as PATH" after the
// archive, in JSON a "saved_as" list of its member and file path.
void say_renamed_members(ResultRecord& record, const std::vector<std::pair<std::string, std::filesystem::path>>& renamed,
                         bool json) {
  // Returning early leaves saved_as unset, so an extraction without renames does not gain an empty
  // list.
  if (renamed.empty()) return;
  std::vector<SavedAsMember> saved;
  for (const auto& [member, path] : renamed) {
    saved.push_back(SavedAsMember{.member = member, .file_path = utf8_lossy(path.string())});
    // Appends to the text already in record.target, which must therefore hold a value. Several
    // renamed members add their suffixes one after another, in the order of the report.
    if (!json) *record.target += " \u2014 member " + quoted_form(member) + " saved as " + saved.back().file_path;
  }
  if (json) record.saved_as = std::move(saved);
}

}  // namespace

// Past the service check, each outcome is told in a result record, failures included, instead of
// through report_error. An archive that no extractor handled gives a failed record without an
// error text; a failed service call adds its own text. Both exit with 1.
int run_extract_arm(const CommandContext& ctx, const AppCommand::Extract& cmd) {
  if (!ctx.app.services.extract_archive)
    return report_error(ctx.app, ctx.json, missing_service_error("archive extraction"));
  // A directory is never extracted; the record says so rather than nothing.
  std::error_code ec;
  // The error_code overload does not throw. A path that is missing or cannot be examined gives
  // false here and goes on to the extractor, which is left to report it.
  if (std::filesystem::is_directory(cmd.archive, ec)) {
    emit_event(ctx.app, ctx.json,
               result_record("extract", cmd.archive, false, cmd.archive + " is a directory, not an archive"));
    return 1;
  }
  Result<ExtractReport> extracted = ctx.app.services.extract_archive(cmd.archive, cmd.destination);
  // Success needs both a report and its extracted flag; the first test also guards the dereference
  // when the service failed.
  const bool success = extracted && extracted->extracted;
  std::optional<std::string> error;
  if (!extracted) error = extracted.error().text();
  ResultRecord record = result_record("extract", cmd.archive, success, std::move(error));
  if (success) say_renamed_members(record, extracted->renamed, ctx.json);
  emit_event(ctx.app, ctx.json, std::move(record));
  return success ? 0 : 1;
}

namespace {

// Separates two kinds of failure. A run that could not be carried out has no result and goes to
// report_error; a run that ended, well or badly, gets a result record, and its own exit status
// becomes the command's. A result with exit_status 2 therefore exits with 2.
int finish_package_run(const CommandContext& ctx, std::string_view name, const std::string& detail,
                       Result<PackageRunResult> run) {
  if (!run) return report_error(ctx.app, ctx.json, run.error());
  emit_event(ctx.app, ctx.json, result_record(name, detail, run->success, run->error));
  return run->exit_status;
}

}  // namespace

// Install and upgrade share one service call and differ only in the upgrade flag. The refusals
// come first, in a fixed order: offline, then an unsupported action, then a missing service.
int run_pip_arm(const CommandContext& ctx, const AppCommand::Pip& cmd) {
  if (ctx.app.offline)
    return report_error(ctx.app, ctx.json, Outcome::failure("pip install requires network"));
  if (cmd.action == PipAction::Passthrough)
    return report_error(ctx.app, ctx.json, Outcome::usage("use `korvel pip install <package>`"));
  if (!ctx.app.services.pip_command)
    return report_error(ctx.app, ctx.json, missing_service_error("pip install"));
  // With no package named, an empty string is passed on, and the service decides what that means.
  const std::string package = cmd.packages.empty() ? std::string() : cmd.packages.front();
  const bool upgrade = cmd.action == PipAction::Upgrade;
  return finish_package_run(ctx, "pip", package,
                            ctx.app.services.pip_command(ctx.app, ctx.json, package, upgrade));
}

// The offline test precedes the action test, so even List reports the missing network when
// offline.
int run_brew_arm(const CommandContext& ctx, const AppCommand::Brew& cmd) {
  if (ctx.app.offline)
    return report_error(ctx.app, ctx.json, Outcome::failure("brew install requires network"));
  if (cmd.action == BrewAction::List)
    return report_error(ctx.app, ctx.json, Outcome::usage("use `korvel brew install <formula>`"));
  if (!ctx.app.services.brew_command)
    return report_error(ctx.app, ctx.json, missing_service_error("brew"));
  const std::string formula = cmd.formula.value_or("");
  // List has already returned, so the last branch stands for whatever is neither Install nor
  // Update. A new BrewAction would fall into Upgrade unless it is handled before this point.
  const BrewOperation op = cmd.action == BrewAction::Install  ? BrewOperation::Install
                           : cmd.action == BrewAction::Update ? BrewOperation::Update
                                                              : BrewOperation::Upgrade;
  return finish_package_run(ctx, "brew", formula,
                            ctx.app.services.brew_command(ctx.app, ctx.json, formula, op));
}

}  // namespace korvel
