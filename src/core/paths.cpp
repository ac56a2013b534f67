/*
 * Works out where the program's directories lie from environment variables and the user profile.
 * home_dir picks a base directory and passes it through normalize_path, and the history database
 * and log paths are built on its result. normalize_path folds the text first and only then asks
 * the file system, so it also works for directories that do not exist yet.
 */
#include "core/paths.h"

#include <cstdlib>
#include <optional>

#include "core/text.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

// A variable set to empty text counts as present here; env_trimmed is the one that treats it as
// unset.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The variable as UTF-8 text, trimmed; nothing when unset or blank.
std::optional<std::string> env_trimmed(const char* name) {
  auto raw = env_raw(name);
  if (!raw) return std::nullopt;
  std::string text(trim_unicode(utf8_lossy(*raw)));
  if (text.empty()) return std::nullopt;
  return text;
}

// The user's profile directory, used raw: USERPROFILE, else HOME, else ".".
fs::path user_profile() {
  if (auto v = env_raw("USERPROFILE")) return fs::path(*v);
  if (auto v = env_raw("HOME")) return fs::path(*v);
  return fs::path(".");
}

}  // namespace

fs::path expand_user_path(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed == "~") return user_profile();
  // Both characters go, so "~/dl" joins "dl"; joining "/dl" would replace the profile, because a
  // rooted right side wins in path's operator/.
  if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) return user_profile() / trimmed.substr(2);
  return fs::path(trimmed);
}

namespace {

// The root is held apart, so ".." cannot climb above it: "/a/../../b" empties kept, ignores the
// second "..", and gives "/b". Links are not followed at this stage.
fs::path fold_components(const fs::path& path) {
  fs::path out = path.root_path();
  fs::path kept;  // components after the root
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept = kept.parent_path();
      continue;
    }
    kept /= part;
  }
  return kept.empty() ? out : out / kept;
}

}  // namespace

fs::path normalize_path(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // If the working directory cannot be read, "." stands in and is folded away, which leaves a
    // relative path unless canonical succeeds.
    absolute = (ec ? fs::path(".") : cwd) / path;
  }
  fs::path folded = fold_components(absolute);
  std::error_code ec;
  // canonical fails for a path that does not exist, so the spelling may change once the directory
  // is created, for example when a parent is a link.
  fs::path canonical = fs::canonical(folded, ec);
  return ec ? folded : canonical;
}

fs::path home_dir() {
  fs::path home;
  if (auto v = env_trimmed("KORVEL_HOME")) {
    home = expand_user_path(*v);
  } else if (auto local = env_trimmed("LOCALAPPDATA")) {
    home = fs::path(*local) / "korvel";
  } else if (auto roaming = env_trimmed("APPDATA")) {
    home = fs::path(*roaming) / "korvel";
  } else {
    home = user_profile() / ".config" / "korvel";
  }
  return normalize_path(home);
}

std::string default_bin_dir() {
  fs::path dir;
  if (env_trimmed("LOCALAPPDATA")) {
    dir = fs::path(utf8_lossy(*env_raw("LOCALAPPDATA"))) / "Programs" / "krv" / "bin";
  } else {
    dir = user_profile() / ".local" / "bin";
  }
  return utf8_lossy(dir.string());
}

fs::path history_db_path() { return home_dir() / "history.db"; }

fs::path logs_dir() { return home_dir() / "logs"; }

}  // namespace korvel
