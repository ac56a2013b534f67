// The command dispatcher: runs one AppCommand inside the App and returns the
// process exit status. Every failure an arm reports becomes an error record
// (report_error) and the status of its kind; nothing here ends the process.
// The JSON-mode flag is read from the Cli once and used for every record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "cli/app_command.h"
#include "cli/cli_record.h"
#include "events/event_record.h"

namespace korvel {

std::int32_t dispatch_command(App& app, const AppCommand& command, const Cli& cli);

// A result record: subcommand = name, target = detail, success, error (absent
// when none), exit_code 0 on success else 1, every other field absent.
ResultRecord result_record(std::string_view name, std::string_view detail, bool success,
                           std::optional<std::string> error);

}  // namespace korvel
