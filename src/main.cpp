// The process entry: parses the command line, prints help, version and
// argument errors itself, and otherwise builds the application context, runs
// the one command through the dispatcher and ends with its exit status, or by
// the stop signal that ended the command.
// Nothing reads config.json or the home directory before the command line has
// parsed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "cli/app_command.h"
#include "cli/help_texts.h"
#include "cli/parse_cli.h"
#include "platform/interruption.h"
#include "platform/output_sink.h"

#ifdef KORVEL_MIMALLOC
#include <mimalloc.h>
#endif

namespace korvel {
namespace {

[[noreturn]] void exit_with_error(const Outcome& error) {
  (void)write_all_fd(STDERR_FILENO, error.text() + "\n");
  std::exit(error.exit_status());
}

// Stored texts are written straight to standard output; a failed write is an
// error of its own.
int print_stored_text(std::string_view text) {
  Status written = stdout_write(text);
  if (written.ok()) return 0;
  (void)write_all_fd(STDERR_FILENO, "cannot write to standard output: " + written.error().message() + "\n");
  return 1;
}

struct Parsed {
  AppCommand command;
  Cli cli;
};

// The command and its options record, or the status of a printed text.
std::variant<Parsed, int> parse_command_line(std::vector<std::string> args) {
  Result<ParseOutcome> parsed = parse_cli(std::move(args));
  if (!parsed) exit_with_error(parsed.error());
  auto& value = parsed->value;
  if (std::holds_alternative<ParseOutcome::Help>(value)) return print_stored_text(main_help_text);
  if (std::holds_alternative<ParseOutcome::ThrottleHelp>(value)) return print_stored_text(throttle_help_text);
  if (std::holds_alternative<ParseOutcome::Version>(value)) return print_stored_text(version_line);
  if (auto* command = std::get_if<ParseOutcome::Command>(&value)) {
    Result<AppCommand> word = parse_word_command(command->cli);
    if (!word) exit_with_error(word.error());
    return Parsed{std::move(word).value(), std::move(command->cli)};
  }
  auto& throttle = std::get<ParseOutcome::Throttle>(value);
  Result<ParseOutcome> empty = parse_cli({});
  auto* defaults = empty ? std::get_if<ParseOutcome::Command>(&empty->value) : nullptr;
  if (defaults == nullptr) {
    const std::string shown = empty ? debug_text(*empty) : "Err(" + empty.error().debug() + ")";
    (void)write_all_fd(STDERR_FILENO,
                       "internal error: an empty argv always parses to a Cli, got " + shown + "\n");
    std::abort();
  }
  return Parsed{AppCommand{AppCommand::Throttle{std::move(throttle.cli)}}, std::move(defaults->cli)};
}

int run(int argc, char** argv) {
  // A closed pipe must not kill a running transfer; a failed write is reported instead.
  ::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C, SIGTERM and SIGHUP let a running transfer save its state first.
  install_interrupt_handlers();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::variant<Parsed, int> parsed = parse_command_line(std::move(args));
  if (const int* printed = std::get_if<int>(&parsed)) return *printed;
  Parsed& p = std::get<Parsed>(parsed);

  std::shared_ptr<StdoutPrinter> printer;
  int status = 0;
  {
    App app = App::create();
    printer = std::dynamic_pointer_cast<StdoutPrinter>(app.output);
    status = dispatch_command(app, p.command, p.cli);
  }
  if (printer) {
    printer->finish();
    if (auto failure = printer->write_failure()) {
      (void)write_all_fd(STDERR_FILENO, "cannot write to standard output: " + failure->message() + "\n");
      if (status == 0) status = 1;
    }
  }
  std::fflush(stdout);
  return status;
}

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) {
#ifdef KORVEL_MIMALLOC
  // Memory freed for good goes back to the system at once. A transfer that
  // recycles its connections frees and makes them again and again, and by
  // default mimalloc keeps what they freed committed for a while: over a
  // mebibyte more resident with sixteen connections.
  mi_option_set(mi_option_decommit_delay, 0);
#endif
  const int status = korvel::run(argc, argv);
  // A stop ends as a stop, once its last state is written and its result
  // line printed: by the signal, as a shell expects.
  korvel::end_by_noted_signal();
  return status;
}
