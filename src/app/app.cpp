#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "core/config_file.h"
#include "core/paths.h"
#include "events/event_json.h"
#include "events/event_text.h"
#include "platform/file_ops.h"
#include "platform/runtime.h"

namespace korvel {

App App::create() {
  Result<KRVConfig> loaded = load_config();
  std::optional<Outcome> refusal;
  if (!loaded && is_refused_file(loaded.error())) refusal = loaded.error();
  KRVConfig config = loaded ? std::move(loaded).value() : default_config();
  return App(std::move(config), std::make_shared<StdoutPrinter>(),
             std::make_shared<SystemProcessRunner>(), default_command_services(), std::move(refusal));
}

App::App(KRVConfig config_in, std::shared_ptr<OutputSink> output_in,
         std::shared_ptr<ProcessRunner> process_runner_in, CommandServices services_in,
         std::optional<Outcome> config_refusal_in)
    : config(std::move(config_in)),
      config_refusal(std::move(config_refusal_in)),
      output(std::move(output_in)),
      process_runner(std::move(process_runner_in)),
      services(std::move(services_in)) {}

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

Result<HistoryStore*> App::history_store() {
  if (!history_) {
    Result<HistoryStore> opened = open_history_store(history_db_path());
    if (!opened) return std::move(opened).error();
    history_ = std::move(opened).value();
  }
  return &*history_;
}

void emit_event(OutputSink& output, bool json, const EventRecord& record) {
  std::string line = json ? event_to_json_line(record) : render_event_line(record);
  if (!json) line += '\n';
  output.write_line(line);
}

void emit_event(App& app, bool json, const EventRecord& record) {
  emit_event(*app.output, json, record);
}

std::uint8_t report_error(App& app, bool json, const Outcome& error, std::optional<std::string> target) {
  emit_event(app, json, ErrorRecord{.message = error.text(), .target = std::move(target)});
  return static_cast<std::uint8_t>(error.exit_status());
}

}  // namespace korvel
