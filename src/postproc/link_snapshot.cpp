#include "postproc/link_snapshot.h"

#include <unistd.h>

#include <system_error>
#include <utility>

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
  std::string target;
  Outcome escape;  // Ok when the link leads inside
};

// The link at `path` and where it leads; nullopt when no link stands there.
std::optional<LinkNow> link_at(const fs::path& path, const fs::path& dest) {
  std::error_code ec;
  std::string target = fs::read_symlink(path, ec).string();
  if (ec) return std::nullopt;
  const std::string name = path.lexically_relative(dest).string();
  Status inside = check_created_link(path, name, target, dest);
  return LinkNow{std::move(target), inside ? Outcome() : std::move(inside).error()};
}

// Whether writing at `member` may change where a link through it leads: a
// link stands there, or the run may put a link where a file stands.
bool may_turn_other_links(const RunPath& member) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(member.path, ec);
  if (ec || !fs::exists(st)) return false;
  return fs::is_symlink(st) || (member.link && !fs::is_directory(st));
}

}  // namespace

LinkSnapshot LinkSnapshot::take(const fs::path& destination, const std::vector<RunPath>& members) {
  LinkSnapshot snapshot;
  snapshot.destination_ = destination;
  bool replaces = false;
  for (const RunPath& member : members) {
    Before before;
    if (auto link = link_at(member.path, destination)) {
      before = Before{std::move(link->target), !link->escape.is_ok()};
    }
    replaces = replaces || may_turn_other_links(member);
    snapshot.members_.emplace(member.path, std::move(before));
  }
  if (!replaces) return snapshot;
  std::vector<fs::path> paths;
  collect_links(destination, paths);
  auto& others = snapshot.others_.emplace();
  for (const fs::path& path : paths) {
    if (snapshot.members_.count(path) != 0) continue;
    auto link = link_at(path, destination);
    if (link && link->escape.is_ok()) others.emplace(path, std::move(link->target));
  }
  return snapshot;
}

Status LinkSnapshot::remove_new_escapes() const {
  // Path order, so that the first escape reported is the same on every run.
  std::map<fs::path, Outcome> escapes;
  for (const auto& [path, before] : members_) {
    auto link = link_at(path, destination_);
    if (!link || link->escape.is_ok()) continue;
    if (before.leads_out && before.target == link->target) continue;  // the user's, untouched
    escapes.emplace(path, std::move(link->escape));
  }
  if (others_) {
    for (const auto& [path, target] : *others_) {
      auto link = link_at(path, destination_);
      if (!link || link->escape.is_ok() || link->target != target) continue;
      escapes.emplace(path, std::move(link->escape));
    }
  }
  for (const auto& [path, escape] : escapes) ::unlink(path.c_str());
  if (escapes.empty()) return {};
  return std::move(escapes.begin()->second);
}

}  // namespace korvel
