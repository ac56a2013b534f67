// The files an outside tool writes, held to the sizes listed for them before
// it ran. What stands at each path is taken first; a sweep then finds every
// file that the run made or changed (another file, or the same one written
// to) and that is now longer than listed. A file that stood there before and
// was left alone is never judged, nor removed.
//
// Error conventions: none; a path that cannot be read is passed over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class SizeWatch {
 public:
  struct Bound {
    std::filesystem::path path;
    std::string member;  // the name the size was listed under
    std::uint64_t size = 0;
  };

  // One bound per path.
  explicit SizeWatch(std::vector<Bound> bounds);

  // The bounds (by index) whose files, made or changed since the watch
  // began, are longer than listed.
  std::vector<std::size_t> overruns() const;
  const Bound& bound(std::size_t i) const { return bounds_[i]; }
  // Removes the files of those bounds that still overrun them.
  void remove(const std::vector<std::size_t>& overrun) const;

 private:
  // A regular file as it stood.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec ctime{};
  };
  static std::optional<Stamp> stamp_of(const std::filesystem::path& path);
  bool overruns(std::size_t i) const;
  std::vector<Bound> bounds_;
  std::vector<std::optional<Stamp>> before_;  // one per bound
};

}  // namespace korvel
