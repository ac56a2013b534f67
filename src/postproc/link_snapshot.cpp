#include "postproc/link_snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "postproc/archive_paths.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

// Every symbolic link under `dir`, links to directories not followed.
void collect_links(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_symlink(st)) {
      out.push_back(it->path());
    } else if (fs::is_directory(st)) {
      collect_links(it->path(), out);
    }
  }
}

struct LinkNow {
  fs::path path;
  std::string target;
  Outcome escape;  // Ok when the link leads inside
};

// The links under the destination in path order, each with where it leads.
std::vector<LinkNow> links_now(const fs::path& dest) {
  std::vector<fs::path> paths;
  collect_links(dest, paths);
  std::sort(paths.begin(), paths.end());
  std::vector<LinkNow> links;
  for (fs::path& path : paths) {
    std::error_code ec;
    std::string target = fs::read_symlink(path, ec).string();
    if (ec) continue;  // gone meanwhile
    const std::string name = path.lexically_relative(dest).string();
    Status inside = check_created_link(path, name, target, dest);
    links.push_back({std::move(path), std::move(target), inside ? Outcome() : std::move(inside).error()});
  }
  return links;
}

}  // namespace

LinkSnapshot LinkSnapshot::take(const fs::path& destination) {
  LinkSnapshot snapshot;
  snapshot.destination_ = destination;
  for (LinkNow& link : links_now(destination)) {
    snapshot.links_[link.path] = Before{std::move(link.target), !link.escape.is_ok()};
  }
  return snapshot;
}

Status LinkSnapshot::remove_new_escapes() const {
  Status first;
  for (LinkNow& link : links_now(destination_)) {
    if (link.escape.is_ok()) continue;
    const auto before = links_.find(link.path);
    if (before != links_.end() && before->second.leads_out && before->second.target == link.target) continue;
    ::unlink(link.path.c_str());
    if (first) first = std::move(link.escape);
  }
  return first;
}

}  // namespace korvel
