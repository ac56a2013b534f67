/*
 * Judges one download for the package commands: the digest verdict counts before the success flag,
 * and a digest failure of either form goes through discard_artifact, while other failures delete
 * nothing here.
 */
#include "package/artifact_fetch.h"

#include <system_error>

#include "engine/request.h"

namespace korvel {

void discard_artifact(const std::filesystem::path& dest) {
  // A removal that fails throws nothing and does not keep the next ones from being tried.
  std::error_code ignored;
  std::filesystem::remove(dest, ignored);
  std::filesystem::remove(part_file_path(dest), ignored);
  std::filesystem::remove(resume_state_path(dest), ignored);
}

Task<Status> fetch_verified_artifact(const PackageContext& ctx, const ResolvedTarget& target,
                                     std::filesystem::path dest, ArtifactMessages messages) {
  const std::uint32_t connections = static_cast<std::uint32_t>(ctx.connections);
  Result<ArtifactOutcome> outcome =
      co_await ctx.downloader->start_artifact_download(target.url, dest, target.digest, connections);
  if (!outcome) {
    if (outcome.error().kind() == OutcomeKind::VerificationFailed) discard_artifact(dest);
    co_return std::move(outcome).error();
  }
  // Tested before the success flag, so the caller gets the digest message and not the engine's
  // text.
  if (outcome->exit_code == 3) {
    discard_artifact(dest);
    co_return Outcome::verification_failed(std::move(messages.digest_failed));
  }
  if (outcome->success) co_return Status{};
  co_return Outcome::failure(outcome->error.value_or(std::move(messages.download_failed)));
}

}  // namespace korvel
