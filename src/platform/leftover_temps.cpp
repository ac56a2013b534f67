#include "platform/leftover_temps.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr char kTempSeparator = '-';

class SystemDirectoryNames final : public DirectoryNames {
 public:
  void read(const fs::path& dir, const std::function<void(std::string_view name)>& each) override {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") each(name);
    }
    ::closedir(d);
  }
};

// The process whose leftover a name is: the decimal id after `prefix`, ended
// by `separator`; none when the name has another form.
std::optional<pid_t> maker(std::string_view name, std::string_view prefix, char separator) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  pid_t pid = 0;
  std::size_t digits = 0;
  for (; digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
    pid = pid * 10 + (rest[digits] - '0');
  }
  if (digits == 0 || digits == rest.size() || rest[digits] != separator || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

bool left_by_gone_process(std::string_view name, std::string_view prefix, char separator) {
  const std::optional<pid_t> pid = maker(name, prefix, separator);
  return pid && ::kill(*pid, 0) != 0 && errno == ESRCH;
}

DirectoryNames& system_directory_names() {
  static SystemDirectoryNames names;
  return names;
}

LeftoverTemps::Found* LeftoverTemps::found_in(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return nullptr;
  auto [at, fresh] = dirs_.try_emplace(DirectoryId{st.st_dev, st.st_ino});
  if (!fresh) return &at->second;
  names_.read(dir, [&](std::string_view name) {
    // The last mark: a target's own name may hold one too.
    const std::size_t mark = name.rfind(kTempBesideMark);
    if (mark == std::string_view::npos || mark == 0) return;
    if (!maker(name.substr(mark), kTempBesideMark, kTempSeparator)) return;
    at->second[std::string(name.substr(0, mark))].emplace_back(name);
  });
  return &at->second;
}

void LeftoverTemps::remove_beside(const fs::path& target) {
  const fs::path dir = target.parent_path();
  const std::string target_name = target.filename().string();
  std::lock_guard lock(mutex_);
  Found* found = found_in(dir);
  if (found == nullptr) return;
  auto temps = found->find(target_name);
  if (temps == found->end()) return;
  std::vector<std::string>& names = temps->second;
  std::erase_if(names, [&](const std::string& name) {
    if (!left_by_gone_process(std::string_view(name).substr(target_name.size()), kTempBesideMark, kTempSeparator)) {
      return false;
    }
    ::unlink((dir / name).c_str());
    return true;
  });
  if (names.empty()) found->erase(temps);
}

LeftoverTemps& run_leftover_temps() {
  static LeftoverTemps temps(system_directory_names());
  return temps;
}

}  // namespace korvel
