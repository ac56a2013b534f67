// App: the application context every command runs in. It owns the user
// configuration of the run, the asynchronous runtime (built on first use), the
// shared output sink and process runner, the download road's other outside
// effects (engine, media worker, network), the services of other subsystems
// the dispatcher calls, and a few slots later steps of a run write into.
//
// emit_event and report_error are the one emit path: a record becomes one
// redacted JSON line (JSON mode) or its human-readable line plus "\n", written
// through app.output (or the given sink). Every output record of a command
// goes this way. The JSON-mode flag is passed by every caller; the
// context does not hold it.
//
// Error conventions: building an App cannot fail. A configuration that does not
// load is replaced by the defaults, silently (the file set aside as
// config_file.h says). A runtime that cannot be built stops the process with a
// fatal message. report_error returns the exit status
// of the outcome's kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/road_effects.h"
#include "app/services.h"
#include "core/config.h"
#include "core/outcome.h"
#include "events/event_record.h"
#include "platform/child_process.h"
#include "platform/output_sink.h"
#include "store/history_store.h"

namespace korvel {

class Runtime;
class SiteFetcher;
class ArtifactDownloader;

// What the download road learned about the network of its last direct target.
struct NetworkContext {
  std::string isp;
  std::string host;
  std::string route;
  std::uint32_t connections = 0;
  std::uint32_t recycles = 0;
};

class App {
 public:
  // The production context: config.json loaded (defaults when that fails),
  // standard output, real child processes, this build's services.
  static App create();

  App(KRVConfig config, std::shared_ptr<OutputSink> output,
      std::shared_ptr<ProcessRunner> process_runner, CommandServices services = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The single-threaded runtime, built on the first call.
  Runtime& runtime();
  bool has_runtime() const { return runtime_ != nullptr; }

  // The history database of the run: opened on first use and kept open for the
  // rest of the run, so that a list of many small downloads pays for opening
  // and the schema check once. When it cannot be opened, why (the caller goes
  // on without a history row; the next call tries again). What the store tells
  // the user on opening is emitted as an error record (`json` for the mode).
  Result<HistoryStore*> history_store(bool json);

  KRVConfig config;
  std::optional<NetworkContext> last_network_context;
  std::optional<std::string> resolved_isp;
  std::shared_ptr<OutputSink> output;
  std::shared_ptr<ProcessRunner> process_runner;
  std::shared_ptr<const void> engine_attachment;  // nothing sets it
  std::shared_ptr<SiteFetcher> shared_fetcher;     // nothing sets it
  std::shared_ptr<ArtifactDownloader> artifact_downloader;  // nothing sets it
  bool offline = false;
  bool history_enabled = true;
  std::set<std::string> history_failures_shown;  // why history rows were not written, each said once
  CommandServices services;
  RoadEffects road = system_road_effects();  // the download road's outside effects

 private:
  std::optional<HistoryStore> history_;
  // Owned by this context alone (shared_ptr only so that the runtime's type
  // may stay incomplete here). Declared last so that it is released first.
  std::shared_ptr<Runtime> runtime_;
};

// Writes the record as one line through app.output.
void emit_event(App& app, bool json, const EventRecord& record);
// The same through the given sink, for parts of a run that hold the sink only.
void emit_event(OutputSink& output, bool json, const EventRecord& record);

// Opens history.db for one command; a line the store has for the user (an
// older history.json set aside) is emitted as an error record.
Result<HistoryStore> open_command_history_store(App& app, bool json);

// Emits the error record of the outcome ("event", "timestamp", "message" =
// the outcome's text, and "target" when the failure is that of a download
// target) and returns the exit status of its kind.
std::uint8_t report_error(App& app, bool json, const Outcome& error,
                          std::optional<std::string> target = std::nullopt);

}  // namespace korvel
