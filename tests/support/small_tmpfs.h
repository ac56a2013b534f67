// A small tmpfs for one test, so that a run that writes too much meets a full
// file system after a few megabytes instead of filling the machine's disk.
// Mounting takes privilege; where it is refused, the directory stays an
// ordinary one on the disk of the temporary directory (mounted() is false),
// and the test bounds what was written by looking at the result instead.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvel::test {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& dir, std::uint64_t bytes) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  bool mounted() const { return mounted_; }
  // Bytes in use on the file system that holds the directory.
  std::uint64_t used_bytes() const {
    struct statvfs s{};
    if (::statvfs(dir_.c_str(), &s) != 0) return 0;
    return std::uint64_t{s.f_blocks - s.f_bfree} * s.f_frsize;
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace korvel::test
