#include "app/transfer_targets.h"

#include <fmt/format.h>

#include "core/text.h"
#include "platform/file_ops.h"

namespace korvel {
namespace {

void accept_line(std::string_view line, std::vector<std::string>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view trimmed = trim_unicode(line);
  if (trimmed.empty() || trimmed.front() == '#') return;
  out.emplace_back(trimmed);
}

Outcome input_file_error(std::string_view path, std::string_view cause) {
  return Outcome::failure(fmt::format("cannot read input file {}: {}", path, cause));
}

}  // namespace

std::vector<std::string> input_file_targets(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      accept_line(text.substr(start), out);
      break;
    }
    accept_line(text.substr(start, lf - start), out);
    start = lf + 1;
  }
  return out;
}

CollectedTargets collect_targets(const Cli& cli, const InputFileReader& read_file) {
  CollectedTargets out;
  out.targets = cli.targets;
  if (!cli.input_file) return out;
  Result<std::string> text = read_file(std::filesystem::path(*cli.input_file));
  if (!text) {
    out.input_error = input_file_error(*cli.input_file, text.error().message());
    return out;
  }
  if (!is_valid_utf8(*text)) {
    out.input_error = input_file_error(*cli.input_file, "stream did not contain valid UTF-8");
    return out;
  }
  for (std::string& target : input_file_targets(without_byte_order_mark(*text))) out.targets.push_back(std::move(target));
  return out;
}

CollectedTargets collect_targets(const Cli& cli) {
  return collect_targets(cli, [](const std::filesystem::path& p) { return read_whole_file(p); });
}

}  // namespace korvel
