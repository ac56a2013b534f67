// The target list of the download command: the command-line targets exactly as
// parsed, then the accepted lines of the --input-file file in file order (a
// leading UTF-8 byte-order mark dropped; lines split at LF with one CR before
// it dropped, trimmed; blank lines and lines starting with "#" skipped). The
// file may be a pipe ("-i <(command)").
//
// Error conventions: an input file that cannot be read or is not UTF-8 adds no
// targets and yields Failure "cannot read input file {}: {}" (path as given,
// then the cause) for the caller to report; the other targets are kept.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_record.h"
#include "core/outcome.h"

namespace korvel {

using InputFileReader = std::function<Result<std::string>(const std::filesystem::path&)>;

struct CollectedTargets {
  std::vector<std::string> targets;
  std::optional<Outcome> input_error;
};

// The accepted target lines of an input file's text.
std::vector<std::string> input_file_targets(std::string_view text);

CollectedTargets collect_targets(const Cli& cli, const InputFileReader& read_file);
// The same, reading the input file from disk.
CollectedTargets collect_targets(const Cli& cli);

}  // namespace korvel
