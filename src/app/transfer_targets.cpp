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

// The list's refusal with its path in front; a passed cap stays a usage error.
Outcome input_file_error(std::string_view path, const Outcome& cause) {
  std::string text = fmt::format("cannot read input file {}: {}", path, cause.message());
  if (cause.kind() == OutcomeKind::Usage) return Outcome::usage(std::move(text));
  return Outcome::failure(std::move(text));
}

}  // namespace

Status InputList::add(std::string_view piece) {
  bytes_ += piece.size();
  if (bytes_ > limits_.list_bytes)
    return Outcome::usage(fmt::format("more than {} bytes", limits_.list_bytes));
  for (;;) {
    const std::size_t lf = piece.find('\n');
    line_.append(piece.substr(0, lf));
    if (line_.size() > limits_.line_bytes) {
      return Outcome::usage(
          fmt::format("line {} is longer than {} bytes", line_number_ + 1, limits_.line_bytes));
    }
    if (lf == std::string_view::npos) return {};
    if (Status s = end_line(); !s) return s;
    piece.remove_prefix(lf + 1);
  }
}

Status InputList::finish() {
  if (line_.empty()) return {};
  return end_line();
}

Status InputList::end_line() {
  if (++line_number_ > limits_.lines) return Outcome::usage(fmt::format("more than {} lines", limits_.lines));
  std::string_view line = line_;
  // Some editors start a UTF-8 file with a byte-order mark; it is no part of the first line.
  if (line_number_ == 1) line = without_byte_order_mark(line);
  // A target ending at a NUL byte would be fetched as something the line does not say.
  if (line.find('\0') != std::string_view::npos)
    return Outcome::failure(fmt::format("line {} holds a NUL byte", line_number_));
  if (!is_valid_utf8(line)) return Outcome::failure("stream did not contain valid UTF-8");
  accept_line(line, targets_);
  line_.clear();
  return {};
}

Result<std::vector<std::string>> input_file_targets(std::string_view text, InputListLimits limits) {
  InputList list(limits);
  Status read = list.add(text);
  if (read) read = list.finish();
  if (!read) return std::move(read).error();
  return list.take_targets();
}

CollectedTargets collect_targets(const Cli& cli, const InputFileReader& read_file,
                                 InputListLimits limits) {
  CollectedTargets out;
  out.targets = cli.targets;
  if (!cli.input_file) return out;
  InputList list(limits);
  Status read = read_file(std::filesystem::path(*cli.input_file),
                          [&](std::string_view piece) { return list.add(piece); });
  if (read) read = list.finish();
  if (!read) {
    out.input_error = input_file_error(*cli.input_file, read.error());
    return out;
  }
  for (std::string& target : list.take_targets()) out.targets.push_back(std::move(target));
  return out;
}

CollectedTargets collect_targets(const Cli& cli) {
  return collect_targets(cli, [](const std::filesystem::path& p, const InputPieces& take) {
    return read_in_pieces(p, take);
  });
}

}  // namespace korvel
