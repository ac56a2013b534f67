// A private, uniquely named directory in the system's temporary directory
// (TMPDIR, else /tmp), made with mkdtemp and removed with everything in it when
// its owner goes out of scope. The name is the prefix followed by six random
// letters and digits.
//
// Error conventions: create() fails with an Io Outcome carrying the system's
// error; a failure to remove the directory at the end is ignored.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/outcome.h"

namespace korvel {

class ScopedTempDir {
 public:
  static Result<std::unique_ptr<ScopedTempDir>> create(std::string_view prefix);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScopedTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The system's temporary directory: TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

}  // namespace korvel
