/*
 * Finds the worker program by building an ordered list of possible paths and returning the first
 * that names an existing non-directory. The overload without arguments fills a WorkerSearchEnv
 * from the live process and passes it to the other one, which takes its search inputs from that
 * struct alone. File system errors during the search count as no match.
 */
#include "media/locate.h"

#include <cstdlib>
#include <fmt/format.h>
#include <vector>

#include "core/paths.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_var(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

std::optional<fs::path> running_program() {
  std::error_code ec;
  // This link is provided by Linux's /proc; where it cannot be read, the search goes on without
  // the candidates beside the program.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::vector<fs::path> candidates(const WorkerSearchEnv& env) {
  std::vector<fs::path> out;
  if (env.exe_path && env.exe_path->has_parent_path()) {
    const fs::path dir = env.exe_path->parent_path();
    // For /usr/local/bin/app the prefix is /usr/local. The parent of the root directory is the
    // root itself, and a bare relative directory has no parent; in both cases the directory serves
    // as its own prefix.
    const fs::path prefix = dir.has_parent_path() && dir.parent_path() != dir ? dir.parent_path() : dir;
    out.push_back(dir / WORKER_PROGRAM_NAME);
    out.push_back(prefix / "libexec" / WORKER_PROGRAM_NAME);
    out.push_back(prefix / "bin" / WORKER_PROGRAM_NAME);
  }
  if (env.path_var) {
    // Entries are separated by ':'; an empty entry would mean the current
    // directory, which is never searched.
    const std::string& p = *env.path_var;
    std::size_t start = 0;
    // For "a::b" the pieces are "a", an empty one that is skipped, and "b". The last piece sets
    // start to size + 1, which ends the loop.
    while (start <= p.size()) {
      std::size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      if (end > start) out.push_back(fs::path(p.substr(start, end - start)) / WORKER_PROGRAM_NAME);
      start = end + 1;
    }
  }
  if (env.home_var) out.push_back(fs::path(*env.home_var) / ".local/bin" / WORKER_PROGRAM_NAME);
  out.push_back(env.home_dir / "bin" / WORKER_PROGRAM_NAME);
  out.push_back(fs::path("/opt/homebrew/bin") / WORKER_PROGRAM_NAME);
  return out;
}

}  // namespace

bool is_worker_file(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

Result<fs::path> locate_media_worker(const WorkerSearchEnv& env) {
  // An override that is set settles the search: a bad or empty value is an error and does not fall
  // back to the candidates.
  if (env.override_path) {
    const fs::path p(*env.override_path);
    if (!p.empty() && is_worker_file(p)) return p;
    return Outcome::missing_dependency(
        fmt::format("{} does not point to an executable `{}` binary: {}", WORKER_OVERRIDE_VAR,
                    WORKER_PROGRAM_NAME, p.string()));
  }
  // The order of the candidates is the order of preference, so a copy beside the running program
  // wins over one on PATH.
  for (const auto& c : candidates(env)) {
    if (is_worker_file(c)) return c;
  }
  return Outcome::missing_dependency(
      "media worker `reelgrab` not found; install reelgrab or set KORVEL_MEDIA_WORKER");
}

Result<fs::path> locate_media_worker() {
  WorkerSearchEnv env;
  env.override_path = env_var(WORKER_OVERRIDE_VAR);
  env.exe_path = running_program();
  env.path_var = env_var("PATH");
  env.home_var = env_var("HOME");
  env.home_dir = home_dir();
  return locate_media_worker(env);
}

}  // namespace korvel
