// Finding the outside media worker program `reelgrab`: the KORVEL_MEDIA_WORKER
// override, beside the running program, along PATH, then a few fixed places.
//
// Error conventions: MissingDependency with the override or not-found message.
// Candidates are returned as built, neither canonicalised nor made absolute.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/outcome.h"

namespace korvel {

inline constexpr const char* WORKER_PROGRAM_NAME = "reelgrab";
inline constexpr const char* WORKER_OVERRIDE_VAR = "KORVEL_MEDIA_WORKER";

// What the search reads from the environment, so tests can supply their own.
struct WorkerSearchEnv {
  std::optional<std::string> override_path;      // KORVEL_MEDIA_WORKER
  std::optional<std::filesystem::path> exe_path;  // the running program
  std::optional<std::string> path_var;           // PATH
  std::optional<std::string> home_var;           // HOME
  std::filesystem::path home_dir;                // the program's home directory
};

// Exists (links followed) and is not a directory.
bool is_worker_file(const std::filesystem::path& p);

Result<std::filesystem::path> locate_media_worker(const WorkerSearchEnv& env);
// The search over the real process environment.
Result<std::filesystem::path> locate_media_worker();

}  // namespace korvel
