// The post-processing of one file on disk, in a fixed order: verification
// against an expected checksum, extraction of an archive, a push to an
// Android device. Which steps run is up to the options.
//
// Error conventions: the first failing step ends the run with its Outcome and
// the report so far is dropped. A checksum mismatch is VerificationFailed and
// stops the run before extraction and the push. An archive that is not
// extracted and a push that did not happen are no errors (flags false).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.h"
#include "postproc/adb_runner.h"
#include "postproc/archive_extract.h"
#include "postproc/checksum_files.h"

namespace korvel {

inline constexpr std::string_view kDefaultRemoteDir = "/storage/emulated/0/Music";

struct PostprocessOptions {
  std::filesystem::path path;
  std::optional<std::filesystem::path> destination;  // default: beside the file
  std::optional<std::string> remote_dir;             // default: kDefaultRemoteDir
  std::optional<ExpectedChecksum> expected_checksum;
  bool extract_enabled = false;
  bool delete_archive = false;
  bool push_enabled = false;
};

struct PostprocessReport {
  std::vector<std::filesystem::path> extracted_files;
  std::vector<RenamedMember> renamed;  // members written under a changed name
  std::optional<ChecksumVerification> checksum_result;
  bool archive_extracted = false;
  bool pushed = false;
};

Result<PostprocessReport> postprocess_file(const PostprocessOptions& options, const AdbRunner& adb = {});

}  // namespace korvel
