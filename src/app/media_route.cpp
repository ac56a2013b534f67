#include "app/media_route.h"

#include <filesystem>

#include "core/quoted_form.h"
#include "media/exchange.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

// --output made absolute against the working directory ("." when unknown).
fs::path media_output_dir(const Cli& cli) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  if (!cli.output) return cwd;
  const fs::path out(*cli.output);
  return out.is_absolute() ? out : cwd / out;
}

MediaOptions media_options(const Cli& cli) {
  MediaOptions o;
  o.audio_only = (cli.audio_only || cli.audio) && !cli.video;
  o.format = cli.format;
  o.cookies_from_browser = cli.cookies_from_browser;
  return o;
}

// The worker's error re-kinded for the command: usage, dependency and interrupted
// keep their kinds, everything else becomes a download failure. The message is
// carried bare so that the new kind's prefix is not stacked on the old one.
Outcome rekinded(const Outcome& err) {
  const char* name = "download";
  switch (err.kind()) {
    case OutcomeKind::Usage: name = "usage"; break;
    case OutcomeKind::MissingDependency: name = "dependency"; break;
    case OutcomeKind::Interrupted: name = "interrupted"; break;
    default: break;
  }
  switch (exit_code_for_kind(name)) {
    case 1: return Outcome::failure(err.message());
    case 2: return Outcome::usage(err.message());
    case 3: return Outcome::verification_failed(err.message());
    case 4: return Outcome::missing_dependency(err.message());
    default: return Outcome::interrupted(err.message());
  }
}

}  // namespace

bool plain_file_candidate(const MediaTarget& target) {
  return target.media_hint == MediaHint::Unresolved || target.media_hint == MediaHint::MediaCheck;
}

Task<Result<MediaOpOutcome>> run_media_route(MediaWorker& worker, std::string target, const Cli& cli) {
  const fs::path out_dir = media_output_dir(cli);
  std::error_code ignored;  // the worker meets a directory it cannot use
  fs::create_directories(out_dir, ignored);

  const MediaWorkerSettings settings{std::chrono::seconds(300)};
  DiscardingMediaSink sink;
  MediaJob job{std::move(target), out_dir, media_options(cli)};
  Result<MediaOpOutcome> outcome = co_await worker.run(settings, std::move(job), sink);
  if (!outcome) co_return rekinded(outcome.error());
  co_return std::move(outcome);
}

void report_saved(App& app, const Cli& cli, const MediaOpOutcome& outcome) {
  if (cli.json || cli.quiet || !outcome.data) return;
  const MediaResultData& data = *outcome.data;
  const std::string& shown = !data.paths.empty() ? data.paths.front() : data.filename;
  if (!shown.empty()) app.output->write_line("saved: " + control_escaped(shown) + "\n");
}

}  // namespace korvel
