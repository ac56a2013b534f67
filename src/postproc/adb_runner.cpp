#include "postproc/adb_runner.h"

#include <fmt/format.h>

#include "cli/debug_form.h"
#include "platform/child_process.h"
#include "platform/clock.h"

namespace korvel {

std::string adb_timeout_message(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  const double seconds = std::chrono::duration<double>(timeout).count();
  return fmt::format("adb {} timed out after {}s", debug_value(args), seconds);
}

AdbRunResult AdbRunner::run(const std::vector<std::string>& args) const {
  const auto deadline = real_clock()->steady_now() + timeout;
  std::error_code ec;
  auto child = ChildProcess::spawn(CommandSpec{program, args, {}, std::nullopt},
                                   ChildSetup{.in = ChildStdin::Closed,
                                              .err = ChildStderr::Pipe,
                                              .out = ChildStdout::Pipe,
                                              .own_process_group = true},
                                   ec);
  if (!child) return std::optional<CapturedOutput>();
  auto collected = collect_child_output(*child, deadline);
  if (!collected) return std::optional<CapturedOutput>();
  if (!*collected) {
    child->kill();  // the whole group: the child and whatever holds its pipes
    child->wait();
    return Outcome::failure(adb_timeout_message(args, timeout));
  }
  RawChildOutput& raw = **collected;
  return std::optional<CapturedOutput>(
      CapturedOutput{std::move(raw.out), std::move(raw.err), static_cast<std::uint32_t>(raw.exit_code)});
}

AdbRunResult run_adb(const std::vector<std::string>& args) { return AdbRunner{}.run(args); }

}  // namespace korvel
