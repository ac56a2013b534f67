/*
 * Stamps each bound's path by lstat at construction and compares later stamps with those, so the
 * watch must be built before the tool runs.
 */
#include "postproc/size_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace korvel {

SizeWatch::SizeWatch(std::vector<Bound> bounds) : bounds_(std::move(bounds)) {
  before_.reserve(bounds_.size());
  for (const Bound& b : bounds_) before_.push_back(stamp_of(b.path));
}

std::optional<SizeWatch::Stamp> SizeWatch::stamp_of(const std::filesystem::path& path) {
  // A link is not followed: like a missing path, it gives no stamp and so never counts as an
  // overrun.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_ctim};
}

bool SizeWatch::overruns(std::size_t i) const {
  const auto now = stamp_of(bounds_[i].path);
  // With 10 listed, 10 bytes pass and 11 go on to the comparison below.
  if (!now || static_cast<std::uint64_t>(now->size) <= bounds_[i].size) return false;
  const auto& before = before_[i];
  if (!before) return true;
  // The ctime tells a rewrite in place that leaves inode and size the same.
  return now->dev != before->dev || now->ino != before->ino || now->size != before->size ||
         now->ctime.tv_sec != before->ctime.tv_sec || now->ctime.tv_nsec != before->ctime.tv_nsec;
}

std::vector<std::size_t> SizeWatch::overruns() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (overruns(i)) out.push_back(i);
  }
  return out;
}

void SizeWatch::remove(const std::vector<std::size_t>& overrun) const {
  for (const std::size_t i : overrun) {
    // Measured again just before the unlink, whose failure is ignored.
    if (overruns(i)) ::unlink(bounds_[i].path.c_str());
  }
}

}  // namespace korvel
