// The removal of a name that must still name a given file: the part file a
// transfer holds open, a file this run made. There is no unlink of "this
// inode", so the directory is held open first and the name is looked at in
// it, not through the path: its device and inode are compared with the
// file's right before the name is unlinked from that same directory. A
// directory moved or replaced meanwhile cannot send the removal elsewhere,
// and a name that holds another file (a link, a file put there meanwhile)
// stays. The directory itself is opened as the path names it (a download
// directory may be a link the user made); what is removed is decided by the
// file's identity alone.
//
// Error conventions: removal is best effort; the functions say whether the
// name was removed and never fail otherwise.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace korvel {

// The two steps on the held directory, the one way in, so that tests can
// change names between them.
class NameSteps {
 public:
  virtual ~NameSteps() = default;
  // fstatat(2) of `name` in the directory open at `dir`, a link not followed.
  virtual int stat_at(int dir, const char* name, struct stat& st) = 0;
  // unlinkat(2) of `name` in the directory open at `dir`.
  virtual int unlink_at(int dir, const char* name) = 0;
};

// The system calls themselves.
NameSteps& system_name_steps();

// Removes `path` while it names the file of device `device` and inode `inode`.
bool remove_name_of_file(const std::filesystem::path& path, dev_t device, ino_t inode,
                         NameSteps& steps = system_name_steps());

// Removes `path` while it names the file open at `fd`.
bool remove_name_of_open_file(const std::filesystem::path& path, int fd,
                              NameSteps& steps = system_name_steps());

}  // namespace korvel
