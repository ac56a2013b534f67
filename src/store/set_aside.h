// Setting a damaged history.db aside, and the files that keep its side files
// through the open that judged it.
//
// A damaged database goes, with its -wal and -shm, to the first free set-aside
// name: "{db}.bad", then "{db}.bad.2", "{db}.bad.3", ... A name is free when
// neither it nor its "-wal" and "-shm" names exist in any form (a symlink there
// counts as taken and is never followed); an existing set-aside copy is never
// replaced. The caller holds the store's lock exclusively (store_lock.h), and the
// file is moved only while the path still names the file that was judged.
//
// Errors are Io Outcomes with the operating-system error.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/outcome.h"

namespace korvel {

inline constexpr std::array<std::string_view, 2> kSideSuffixes = {"-wal", "-shm"};

// `p` with `suffix` appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix);

// Which file a path names: its device and inode (links followed, as SQLite opens it).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const std::filesystem::path& path);

// The set-aside name for the `n`th copy (1 is "{db}.bad").
std::filesystem::path set_aside_name(const std::filesystem::path& db_path, unsigned n);

// Moves the database (when the path still names `judged`) and its side files to
// the first free set-aside name and gives that name; none when the path names
// another file by now, in which case nothing is moved.
Result<std::optional<std::filesystem::path>> set_aside_damaged_db(
    const std::filesystem::path& db_path, const std::optional<FileId>& judged);

// Moves the file at `path` to the first free set-aside name ("{path}.bad",
// "{path}.bad.2", ...; nothing there in any form, an existing copy never
// replaced) and gives that name.
Result<std::filesystem::path> set_aside_file(const std::filesystem::path& path);

// Second names (hard links, "{db}.keep-{pid}-{n}-wal" and "-shm") for the side files
// present before SQLite opens the database. SQLite removes the side files of a
// connection it closes, also of one whose database it then rejects; the set-aside
// copy takes them from these names. The names go when the object does. Where the
// file system has no hard links the side files of a rejected database may be lost;
// the open itself goes on.
class KeptSideFiles {
 public:
  explicit KeptSideFiles(const std::filesystem::path& db_path);
  ~KeptSideFiles();
  KeptSideFiles(const KeptSideFiles&) = delete;
  KeptSideFiles& operator=(const KeptSideFiles&) = delete;

  // Gives the set-aside copy `bad` each kept side file that was gone from its place
  // when the copy was set aside.
  Status restore_to(const std::filesystem::path& bad);

 private:
  std::array<std::filesystem::path, kSideSuffixes.size()> links_;
};

// Whether `entry` is a second name KeptSideFiles gives the side file named `side`
// (both names in one directory): "{db}.keep-{pid}-{n}" and the side file's suffix.
bool is_kept_name_of(std::string_view side, std::string_view entry);

// Removes the second names that processes no longer running left behind (a run
// killed while it opened the database): only their own process could use them.
void remove_leftover_kept_files(const std::filesystem::path& db_path);

}  // namespace korvel
