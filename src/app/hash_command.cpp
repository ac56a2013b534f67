// The hash arm: the five digests of one file in a single read.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>

#include "app/command_arms.h"
#include "core/text.h"
#include "platform/clock.h"
#include "postproc/file_digests.h"

namespace korvel {

std::string hash_display_name(const std::string& operand) {
  // The last component, with empty and "." components folded away as a path
  // library reads them; ".." or no component at all has no file name.
  std::string_view rest = operand;
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") return operand;
  return utf8_lossy(last);
}

int run_hash_arm(const CommandContext& ctx, const AppCommand::Hash& cmd) {
  const auto started = real_clock()->steady_now();
  Result<FileDigests> digests = compute_digests(cmd.file, kChecksumAlgorithms);
  if (!digests) return report_error(ctx.app, ctx.json, digests.error());

  JsonValue hashes = JsonValue::object();
  for (const auto& [name, hex] : *digests) hashes[name] = hex;

  std::error_code ec;
  const std::uintmax_t length = std::filesystem::file_size(cmd.file, ec);
  constexpr auto kMax = static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t size = ec ? 0 : static_cast<std::int64_t>(std::min(length, kMax));

  const std::chrono::duration<double> spent = real_clock()->steady_now() - started;
  emit_event(ctx.app, ctx.json,
             HashesRecord{.file = cmd.file,
                          .filename = hash_display_name(cmd.file),
                          .size = size,
                          .duration = spent.count(),
                          .hashes = std::move(hashes)});
  return 0;
}

}  // namespace korvel
