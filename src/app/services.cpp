#include "app/services.h"

#include <fmt/format.h>

#include "app/token_input.h"
#include "app/transfer.h"

namespace korvel {

CommandServices default_command_services() {
  CommandServices services;
  services.run_transfers = [](App& app, const Cli& cli) { return run_transfers(app, cli); };
  services.read_token_line = &read_token_line_from_stdin;
  return services;
}

Outcome missing_service_error(std::string_view what) {
  return Outcome::failure(fmt::format("{} support is not built into this korvel yet", what));
}

}  // namespace korvel
