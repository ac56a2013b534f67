/*
 * Unlinks a name only after finding, through one held directory descriptor, that it still leads to
 * the expected device and inode; the variant for an open file takes that identity from fstat and
 * passes it on.
 */
#include "platform/name_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/file_ops.h"

namespace korvel {

namespace {

class SystemNameSteps final : public NameSteps {
 public:
  int stat_at(int dir, const char* name, struct stat& st) override {
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW);
  }
  int unlink_at(int dir, const char* name) override { return ::unlinkat(dir, name, 0); }
};

}  // namespace

NameSteps& system_name_steps() {
  static SystemNameSteps steps;
  return steps;
}

bool remove_name_of_file(const std::filesystem::path& path, dev_t device, ino_t inode, NameSteps& steps) {
  const std::filesystem::path name = path.filename();
  // A path ending in '/' has an empty last part, and "." and ".." name directories; none is a
  // file's name.
  if (name.empty() || name == "." || name == "..") return false;
  const std::filesystem::path parent = path.parent_path();
  const UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  struct stat named {};
  if (steps.stat_at(dir.get(), name.c_str(), named) != 0) return false;
  if (named.st_dev != device || named.st_ino != inode) return false;
  return steps.unlink_at(dir.get(), name.c_str()) == 0;
}

bool remove_name_of_open_file(const std::filesystem::path& path, int fd, NameSteps& steps) {
  struct stat open {};
  // While `fd` is open its inode number cannot be reused, so a match below means this same file.
  if (::fstat(fd, &open) != 0) return false;
  return remove_name_of_file(path, open.st_dev, open.st_ino, steps);
}

}  // namespace korvel
