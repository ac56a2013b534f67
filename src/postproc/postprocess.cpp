/*
 * Runs the enabled steps on one file in order: checksum, extraction, push. Each step's result goes
 * into the report, and the first error returns at once, so a later step runs only if the earlier
 * ones succeeded. Work already done, such as extracted files, is not undone here when the push
 * fails.
 */
#include "postproc/postprocess.h"

#include <fmt/format.h>

#include "postproc/adb_push.h"
#include "postproc/archive_extract.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

fs::path default_destination(const fs::path& file) {
  fs::path parent = file.parent_path();
  // A bare name such as a.zip has an empty parent path, so the current directory is named
  // explicitly.
  return parent.empty() ? fs::path(".") : parent;
}

Outcome mismatch_error(const fs::path& file, const ChecksumVerification& v) {
  return Outcome::verification_failed(fmt::format("{} checksum mismatch for {}: expected {}, got {}",
                                                  to_text(v.algorithm), file.string(),
                                                  v.expected.value_or(""), v.actual));
}

}  // namespace

Result<PostprocessReport> postprocess_file(const PostprocessOptions& options, const AdbRunner& adb) {
  PostprocessReport report;
  // Without an expected digest verify_checksum is not called, so checksum files beside the file
  // are not searched and checksum_result stays empty.
  if (options.expected_checksum) {
    auto verified = verify_checksum(options.path, options.expected_checksum);
    if (!verified) return std::move(verified).error();
    if (!verified->matched) return mismatch_error(options.path, *verified);
    report.checksum_result = std::move(*verified);
  }
  if (options.extract_enabled) {
    const fs::path dest = options.destination.value_or(default_destination(options.path));
    auto extracted = extract_archive(options.path, dest, options.delete_archive);
    if (!extracted) return std::move(extracted).error();
    report.extracted_files = std::move(extracted->files);
    report.renamed = std::move(extracted->renamed);
    report.archive_extracted = extracted->extracted;
  }
  if (options.push_enabled) {
    // The push is given the input path itself, not the files extracted from it.
    auto pushed = adb_push(options.path, options.remote_dir.value_or(std::string(kDefaultRemoteDir)), adb);
    if (!pushed) return std::move(pushed).error();
    report.pushed = *pushed;
  }
  return report;
}

}  // namespace korvel
