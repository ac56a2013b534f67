// The target list of the download command: the command-line targets exactly as
// parsed, then the accepted lines of the --input-file file in file order (a
// leading UTF-8 byte-order mark dropped; lines split at LF with one CR before
// it dropped, trimmed; blank lines and lines starting with "#" skipped). The
// file may be a pipe ("-i <(command)"); it is read a piece at a time, so that
// no list is ever held in memory beyond its caps.
//
// Error conventions: an input file that cannot be read, is not UTF-8 or has a
// line holding a NUL byte adds no targets and yields Failure "cannot read
// input file {}: {}" (path as given, then the cause, such as "line 3 holds a
// NUL byte") for the caller to report; the other targets are kept. A file that
// passes a cap of InputListLimits (/dev/zero, an endless pipe) is read no
// further and yields the same text as a Usage error, which ends the command.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_record.h"
#include "core/outcome.h"

namespace korvel {

// Far above any real list, which holds thousands of lines of a few hundred bytes.
struct InputListLimits {
  std::size_t line_bytes = 65536;       // one line, its line feed not counted
  std::size_t list_bytes = 64u << 20;   // the whole file
  std::size_t lines = 1000000;          // the whole file, blank and comment lines included
};

// Splits an input file into its accepted target lines as its pieces arrive.
// add and finish return the cause of a refused list: a Usage error for a cap
// passed ("line {n} is longer than {n} bytes", "more than {n} bytes", "more
// than {n} lines"), a Failure for a line holding a NUL byte ("line {n} holds a
// NUL byte") or one that is not UTF-8 ("stream did not contain valid UTF-8").
class InputList {
 public:
  explicit InputList(InputListLimits limits = {}) : limits_(limits) {}
  Status add(std::string_view piece);
  // The last line, which needs no line feed.
  Status finish();
  std::vector<std::string> take_targets() { return std::move(targets_); }

 private:
  Status end_line();

  InputListLimits limits_;
  std::string line_;
  std::size_t bytes_ = 0;
  std::size_t line_number_ = 0;  // of the lines ended so far
  std::vector<std::string> targets_;
};

// The accepted target lines of a whole input file's text.
Result<std::vector<std::string>> input_file_targets(std::string_view text,
                                                    InputListLimits limits = {});

// Hands the input file's bytes, piece by piece, to the consumer until it
// returns an error; read_in_pieces on disk.
using InputPieces = std::function<Status(std::string_view piece)>;
using InputFileReader = std::function<Status(const std::filesystem::path&, const InputPieces&)>;

struct CollectedTargets {
  std::vector<std::string> targets;
  std::optional<Outcome> input_error;
};

CollectedTargets collect_targets(const Cli& cli, const InputFileReader& read_file,
                                 InputListLimits limits = {});
// The same, reading the input file from disk.
CollectedTargets collect_targets(const Cli& cli);

}  // namespace korvel
