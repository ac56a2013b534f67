/*
 * Builds the application context and carries each output record to the sink. Configuration and
 * services are fixed at construction, while the history store waits until a command first asks for
 * it. Records and failures meet in the sink overload of emit_event, which picks the JSON or text
 * form; notices raised while the history database opens take the same path.
 */
#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "core/config_file.h"
#include "core/paths.h"
#include "engine/resume_seal.h"
#include "events/event_json.h"
#include "events/event_text.h"
#include "platform/runtime.h"

namespace korvel {

App App::create() {
  Result<KRVConfig> loaded = load_config();
  KRVConfig config = loaded ? std::move(loaded).value() : default_config();
  // App can be neither copied nor moved, so this must stay a directly returned temporary, which
  // C++17 constructs in the caller's storage.
  return App(std::move(config), std::make_shared<StdoutPrinter>(),
             std::make_shared<SystemProcessRunner>(), default_command_services());
}

// The key loader captures nothing, so it does not depend on this App's lifetime, and the home
// directory is looked up when the loader is called, not here.
App::App(KRVConfig config_in, std::shared_ptr<OutputSink> output_in,
         std::shared_ptr<ProcessRunner> process_runner_in, CommandServices services_in)
    : config(std::move(config_in)),
      output(std::move(output_in)),
      process_runner(std::move(process_runner_in)),
      services(std::move(services_in)) {
  // Resume states are sealed with the key in this home, made at its first use.
  install_resume_key_loader([] { return resume_key_in(home_dir() / kResumeKeyFileName); });
}

Runtime& App::runtime() {
  if (!runtime_) {
    try {
      runtime_ = std::make_shared<Runtime>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal: building the asynchronous runtime failed: %s\n", e.what());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  return *runtime_;
}

Result<HistoryStore*> App::history_store(bool json) {
  if (!history_) {
    Result<HistoryStore> opened = open_command_history_store(*this, json);
    if (!opened) return std::move(opened).error();
    history_ = std::move(opened).value();
  }
  // Points into this App's own optional: the caller does not own the store and must not use the
  // pointer after the App is gone.
  return &*history_;
}

void emit_event(OutputSink& output, bool json, const EventRecord& record) {
  std::string line = json ? event_to_json_line(record) : render_event_line(record);
  // Only the text form gets its newline here; the JSON string goes to the sink exactly as
  // event_to_json_line returned it.
  if (!json) line += '\n';
  output.write_line(line);
}

void emit_event(App& app, bool json, const EventRecord& record) {
  emit_event(*app.output, json, record);
}

Result<HistoryStore> open_command_history_store(App& app, bool json) {
  StoreOptions options;
  options.notify = [&app, json](const std::string& line) { emit_event(app, json, ErrorRecord{.message = line}); };
  return open_history_store(history_db_path(), options);
}

std::uint8_t report_error(App& app, bool json, const Outcome& error, std::optional<std::string> target) {
  emit_event(app, json, ErrorRecord{.message = error.text(), .target = std::move(target)});
  // The cast keeps the low eight bits, so exit statuses must stay within 0 to 255; 256 would turn
  // into 0, which reads as success.
  return static_cast<std::uint8_t>(error.exit_status());
}

}  // namespace korvel
