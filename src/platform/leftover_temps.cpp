/*
 * Finds names left beside a target file and removes those that qualify. found_in reads a directory
 * at the first question about it and groups the matching names by target; remove_found takes one
 * target's list from there and asks a predicate about each name, so the two public removals differ
 * only in that predicate. The form of a name is checked during the read, but whether its process
 * is gone or its content is the caller's is decided at removal. The directory map is shared
 * between threads and used under mutex_.
 */
#include "platform/leftover_temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

#include "platform/file_ops.h"
#include "platform/name_removal.h"
#include "platform/uuid.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr char kTempSeparator = '-';
constexpr std::size_t kUnplacedRandomChars = 6;
// Sixteen hexadecimal digits hold any 64-bit value, so unplaced_suffix cannot run out of room and
// unplaced_inode cannot overflow.
constexpr std::size_t kMaxInodeDigits = 16;

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A lower-case hexadecimal digit's value; -1 for anything else.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bound of an unplaced replacement's content read to judge it.
constexpr std::size_t kMaxUnplacedBytes = 16 * 1024 * 1024;

// Whether the unplaced replacement `name` in `dir` (`suffix` after its
// target's name) is gone: removed as one of the target's own
// (remove_unplaced_replacement), or no longer there.
bool remove_if_unplaced(const fs::path& dir, const std::string& name, std::string_view suffix,
                        const std::function<bool(std::string_view content)>& own) {
  // A target's list mixes both kinds of leftover; a temporary's name is turned away here before
  // anything is opened.
  if (!unplaced_inode(suffix)) return false;
  const fs::path path = dir / name;
  if (remove_unplaced_replacement(path, own)) return true;
  // A refusal may also mean that the name has vanished. Only ENOENT counts as gone; after another
  // error the name stays listed.
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

class SystemDirectoryNames final : public DirectoryNames {
 public:
  void read(const fs::path& dir, const std::function<void(std::string_view name)>& each) override {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return;
    // The name handed on lives in readdir's buffer, which the next call may overwrite, so `each`
    // must copy what it keeps.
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
  // Nine digits at most keep the value within a 32-bit pid_t. A tenth digit then stands where the
  // separator is expected, and the name is refused.
  for (; digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
    pid = pid * 10 + (rest[digits] - '0');
  }
  // The length is compared before rest[digits] is read. Zero is refused because kill would take it
  // for the caller's own process group.
  if (digits == 0 || digits == rest.size() || rest[digits] != separator || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

bool remove_unplaced_replacement(const fs::path& path,
                                 const std::function<bool(std::string_view content)>& own) {
  auto fd = open_own_file(path, O_RDONLY | O_NOCTTY);
  if (!fd) return false;
  struct stat st {};
  // These checks ask the descriptor, not the path, so they describe the very file that is read
  // below.
  if (::fstat(fd->get(), &st) != 0 || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      static_cast<std::uint64_t>(st.st_size) > kMaxUnplacedBytes) {
    return false;
  }
  auto content = read_to_end(fd->get(), path, kMaxUnplacedBytes);
  // The order matters: `own` sees only content that was read, and the name goes only once
  // accepted. The descriptor is still open, so the inode number cannot pass to another file
  // meanwhile.
  return content && own(*content) && remove_name_of_open_file(path, fd->get());
}

// Inode 255 gives ".krv-ff-" and the random part; unplaced_inode reads this form back.
std::string unplaced_suffix(ino_t inode) {
  std::array<char, kMaxInodeDigits> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                 static_cast<std::uint64_t>(inode), 16).ptr;
  std::string suffix(kUnplacedMark);
  suffix.append(digits.data(), end);
  suffix += '-';
  return suffix + random_name_part(kUnplacedRandomChars);
}

std::optional<ino_t> unplaced_inode(std::string_view suffix) {
  if (!suffix.starts_with(kUnplacedMark)) return std::nullopt;
  const std::string_view rest = suffix.substr(kUnplacedMark.size());
  const std::size_t dash = rest.find('-');
  // With ".krv-ff-a1B2c3" the dash is at 2 and the digits give 15 * 16 + 15 = 255. A second dash
  // would fall into the random part and fail its check.
  if (dash == 0 || dash == std::string_view::npos || dash > kMaxInodeDigits) return std::nullopt;
  const std::string_view random = rest.substr(dash + 1);
  if (random.size() != kUnplacedRandomChars || !std::ranges::all_of(random, is_ascii_alnum)) {
    return std::nullopt;
  }
  std::uint64_t inode = 0;
  for (const char c : rest.substr(0, dash)) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    inode = inode * 16 + static_cast<std::uint64_t>(digit);
  }
  return static_cast<ino_t>(inode);
}

bool left_by_gone_process(std::string_view name, std::string_view prefix, char separator) {
  const std::optional<pid_t> pid = maker(name, prefix, separator);
  // Signal 0 delivers nothing and only tests for the process. EPERM means that it lives under
  // another user, so only ESRCH counts as gone; a reused id counts as live.
  return pid && ::kill(*pid, 0) != 0 && errno == ESRCH;
}

DirectoryNames& system_directory_names() {
  static SystemDirectoryNames names;
  return names;
}

// The caller holds mutex_. The returned pointer stays good while other directories are added,
// since a std::map does not move its elements.
LeftoverTemps::Found* LeftoverTemps::found_in(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return nullptr;
  // The entry is made before the read, so a directory without leftovers, or one that cannot be
  // opened, is not read again. A failed stat above records nothing and is tried anew next time.
  auto [at, fresh] = dirs_.try_emplace(DirectoryId{st.st_dev, st.st_ino});
  if (!fresh) return &at->second;
  names_.read(dir, [&](std::string_view name) {
    // The last mark: a target's own name may hold one too.
    std::size_t mark = name.rfind(kTempBesideMark);
    // "a.bin.tmp-12-x" has its mark at 5 and is filed under "a.bin". A mark at 0 would leave no
    // target name.
    if (mark == std::string_view::npos || mark == 0 || !maker(name.substr(mark), kTempBesideMark, kTempSeparator)) {
      mark = name.rfind(kUnplacedMark);
      if (mark == std::string_view::npos || mark == 0 || !unplaced_inode(name.substr(mark))) return;
    }
    at->second[std::string(name.substr(0, mark))].emplace_back(name);
  });
  return &at->second;
}

void LeftoverTemps::remove_found(
    const fs::path& target,
    const std::function<bool(const fs::path& dir, const std::string& name, std::string_view suffix)>& gone) {
  const fs::path dir = target.parent_path();
  const std::string target_name = target.filename().string();
  // Held while `gone` runs, and with it the caller's `own`, which therefore must not call back
  // into this object.
  std::lock_guard lock(mutex_);
  Found* found = found_in(dir);
  if (found == nullptr) return;
  auto temps = found->find(target_name);
  if (temps == found->end()) return;
  std::vector<std::string>& names = temps->second;
  // Names that `gone` turns down stay listed and are asked about again at the next call for this
  // target.
  std::erase_if(names, [&](const std::string& name) {
    return gone(dir, name, std::string_view(name).substr(target_name.size()));
  });
  if (names.empty()) found->erase(temps);
}

void LeftoverTemps::remove_beside(const fs::path& target) {
  remove_found(target, [](const fs::path& dir, const std::string& name, std::string_view suffix) {
    if (!left_by_gone_process(suffix, kTempBesideMark, kTempSeparator)) return false;
    ::unlink((dir / name).c_str());
    // True whatever unlink returned, so a name is tried once per run.
    return true;
  });
}

void LeftoverTemps::remove_unplaced_beside(const fs::path& target,
                                           const std::function<bool(std::string_view content)>& own) {
  remove_found(target, [&](const fs::path& dir, const std::string& name, std::string_view suffix) {
    return remove_if_unplaced(dir, name, suffix, own);
  });
}

LeftoverTemps& run_leftover_temps() {
  // The directory reader is constructed first, during this initialisation, and so is destroyed
  // after the object that refers to it.
  static LeftoverTemps temps(system_directory_names());
  return temps;
}

}  // namespace korvel
