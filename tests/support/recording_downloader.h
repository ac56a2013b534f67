// RecordingDownloader: an artifact downloader that stores every artifact as a
// small file ("artifact", 8 bytes) and records what it was asked for as
// "url digest-or-dash connections". It never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "package/artifact_download.h"
#include "support/temp_dir.h"

namespace korvel::test {

class RecordingDownloader final : public ArtifactDownloader {
 public:
  Task<Result<ArtifactOutcome>> start_artifact_download(std::string url, std::filesystem::path dest,
                                                        std::optional<std::string> digest,
                                                        std::uint32_t connections) const override {
    asked.push_back(url + " " + digest.value_or("-") + " " + std::to_string(connections));
    write_file(dest, "artifact");
    co_return ArtifactOutcome{std::nullopt, 8, 0, true};
  }
  mutable std::vector<std::string> asked;
};

}  // namespace korvel::test
