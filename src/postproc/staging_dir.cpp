#include "postproc/staging_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "postproc/archive_paths.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

Outcome member_io(const std::string& member, const fs::path& destination, int err) {
  const std::error_code ec(err, std::system_category());
  return Outcome::io(ec, fmt::format("cannot extract member {} into {}: {}", utf8_bytes_shown(member),
                                     destination.string(), ec.message()));
}

// Gives the link at `at` its target as written, when that differs.
Status write_link_target(const fs::path& at, const std::string& target) {
  const std::string written = written_member_text(target);
  if (written == target) return {};
  if (::unlink(at.c_str()) != 0 || ::symlink(written.c_str(), at.c_str()) != 0) {
    return Outcome::io(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace

Result<StagingDir> StagingDir::make(const fs::path& destination) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    fs::path path = destination / fmt::format(".krv-extract-{}-{}.tmp", ::getpid(), counter++);
    if (::mkdir(path.c_str(), 0700) == 0) return StagingDir(std::move(path));
    if (errno != EEXIST || attempt > 100) {
      const std::error_code ec(errno, std::system_category());
      return Outcome::io(ec, fmt::format("cannot extract into {}: {}", destination.string(), ec.message()));
    }
  }
}

StagingDir::~StagingDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);  // links are removed, never followed
}

Status StagingDir::move_into(const fs::path& destination, std::vector<MovedLink>& links) const {
  return move_level(path_, "", destination, links);
}

Status StagingDir::move_level(const fs::path& from, const std::string& stored, const fs::path& destination,
                              std::vector<MovedLink>& links) const {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return member_io(stored, destination, ec.value());
  for (const std::string& name : names) {
    const std::string member = stored.empty() ? name : stored + "/" + name;
    const fs::path at = from / name;
    auto out = member_output_path(member, destination);
    if (!out) return std::move(out).error();
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return member_io(member, destination, errno);
    if (S_ISDIR(st.st_mode)) {
      // A directory standing there (or a link to one inside) takes the members.
      if (::mkdir(out->c_str(), 0777) != 0 && (errno != EEXIST || !fs::is_directory(*out, ec))) {
        return member_io(member, destination, errno == EEXIST ? ENOTDIR : errno);
      }
      if (Status ok = move_level(at, member, destination, links); !ok) return ok;
      continue;
    }
    std::string target;
    if (S_ISLNK(st.st_mode)) {
      target = fs::read_symlink(at, ec).string();
      if (ec) return member_io(member, destination, ec.value());
      if (Status ok = write_link_target(at, target); !ok) return member_io(member, destination, ok.error().io_error().value());
    }
    if (::rename(at.c_str(), out->c_str()) != 0) return member_io(member, destination, errno);
    if (S_ISLNK(st.st_mode)) links.push_back({*out, member, target});
  }
  return {};
}

}  // namespace korvel
