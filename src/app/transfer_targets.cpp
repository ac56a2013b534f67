#include "app/transfer_targets.h"

#include <fmt/format.h>

#include "core/text.h"
#include "platform/file_ops.h"

namespace korvel {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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
  std::string_view body = *text;
  // Some editors start a UTF-8 file with a byte-order mark; it is no part of the first line.
  if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  for (std::string& target : input_file_targets(body)) out.targets.push_back(std::move(target));
  return out;
}

CollectedTargets collect_targets(const Cli& cli) {
  return collect_targets(cli, [](const std::filesystem::path& p) { return read_whole_file(p); });
}

}  // namespace korvel
