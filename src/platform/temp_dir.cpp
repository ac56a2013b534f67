/*
 * Makes a uniquely named directory and ties its life to an object, whose destructor removes the
 * whole tree.
 */
#include "platform/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace korvel {

std::filesystem::path system_temp_dir() {
  const char* env = std::getenv("TMPDIR");
  if (env && *env) return std::filesystem::path(env);
  return std::filesystem::path("/tmp");
}

Result<std::unique_ptr<ScopedTempDir>> ScopedTempDir::create(std::string_view prefix) {
  std::string pattern = (system_temp_dir() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X's in place, so it needs a writable,
  // null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    return Outcome::io(std::error_code(errno, std::generic_category()));
  }
  return std::unique_ptr<ScopedTempDir>(new ScopedTempDir(std::filesystem::path(buffer.data())));
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // The error_code overload keeps a file system error from being thrown out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace korvel
