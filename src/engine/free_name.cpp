#include "engine/free_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/filename.h"
#include "engine/request.h"
#include "engine/state.h"

namespace korvel {

namespace {

// Whether anything (a link not followed) stands at the name, or its presence
// cannot be told.
bool taken(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether the part and state files of `dest` are those of a run of `url`:
// the part file is a regular file of the running user with one name, and the
// state names that URL. Whether korvel wrote the state is set-up's to judge:
// it continues a sealed one and starts afresh over any other there (an
// earlier version's, or one put there), so that no such pair is left for
// good beside a numbered copy.
bool holds_files_of(const std::filesystem::path& dest, std::string_view url) {
  struct stat part {};
  if (::lstat(part_file_path(dest).c_str(), &part) != 0 || !S_ISREG(part.st_mode) ||
      part.st_nlink != 1 || part.st_uid != ::geteuid()) {
    return false;
  }
  auto saved = read_saved_state(resume_state_path(dest));
  return saved && *saved && (*saved)->url == url;
}

}  // namespace

std::filesystem::path numbered_destination(const std::filesystem::path& dest, unsigned n) {
  if (n == 0) return dest;
  return dest.parent_path() / numbered_filename(dest.filename().string(), n);
}

Result<FreeName> choose_free_name(const std::filesystem::path& dest, std::string_view url, unsigned from) {
  for (unsigned n = from; n <= kMaxFileNumber; ++n) {
    std::filesystem::path at = numbered_destination(dest, n);
    if (holds_files_of(at, url)) return FreeName{std::move(at), n, true};
    if (!taken(at) && !taken(part_file_path(at)) && !taken(resume_state_path(at))) {
      return FreeName{std::move(at), n, false};
    }
  }
  const std::error_code ec = std::make_error_code(std::errc::file_exists);
  return Outcome::io(ec, "no free name for " + dest.string() + ": " + ec.message());
}

}  // namespace korvel
