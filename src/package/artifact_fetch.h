// One resolved artifact (a wheel or a bottle) fetched through the context's
// downloader and judged the way both package commands judge it. An artifact
// that fails its check is deleted with the engine's part and state files, so
// that nothing unverified is left for pip or brew to find.
//
// Error conventions: the downloader's Outcome passes unchanged; an outcome
// with exit code 3 is VerificationFailed with the caller's digest message;
// any other unsuccessful outcome is Failure with the engine's error text, else
// the caller's download message.
#pragma once

#include <filesystem>
#include <string>

#include "net/sites/site_fetcher.h"
#include "package/package_context.h"
#include "platform/runtime.h"

namespace korvel {

struct ArtifactMessages {
  std::string digest_failed;
  std::string download_failed;
};

Task<Status> fetch_verified_artifact(const PackageContext& ctx, const ResolvedTarget& target,
                                     std::filesystem::path dest, ArtifactMessages messages);

// Removes the file and the engine's part and resume-state files beside it.
void discard_artifact(const std::filesystem::path& dest);

}  // namespace korvel
