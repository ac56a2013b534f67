// FaultyFiles: the real finalize file layer with switches that make single
// operations fail with an injected I/O error. It counts the state writes and
// the syncs. FailingFile: a checkpoint's file whose sync fails.
#pragma once

#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/finalize.h"

namespace korvel::test {

// The error every switched-on fault returns (message "injected").
inline Outcome injected_io_error() {
  return Outcome::io(std::make_error_code(std::errc::io_error), "injected");
}

class FailingFile final : public SyncableFile {
 public:
  Status sync() override { return injected_io_error(); }
};

// A real file whose syncs are counted.
class CountingFile final : public SyncableFile {
 public:
  CountingFile(std::unique_ptr<SyncableFile> inner, int& syncs) : inner_(std::move(inner)), syncs_(syncs) {}
  Status sync() override {
    ++syncs_;
    return inner_->sync();
  }

 private:
  std::unique_ptr<SyncableFile> inner_;
  int& syncs_;
};

// The real file system, with switches that make single operations fail.
class FaultyFiles final : public FinalizeFiles {
 public:
  bool fail_sync = false, fail_write = false, fail_rename = false, fail_remove = false;
  int writes = 0;
  int syncs = 0;

  Status sync(int fd, const std::filesystem::path& p) override {
    ++syncs;
    if (fail_sync) return injected_io_error();
    return system_finalize_files().sync(fd, p);
  }
  Status write_state(const ResumeState& s, const std::filesystem::path& p) override {
    ++writes;
    if (fail_write) return injected_io_error();
    return system_finalize_files().write_state(s, p);
  }
  Status move(int fd, const std::filesystem::path& from, const std::filesystem::path& to,
              Placing placing) override {
    if (fail_rename) return injected_io_error();
    return system_finalize_files().move(fd, from, to, placing);
  }
  Status remove_file(const std::filesystem::path& p) override {
    if (fail_remove) return injected_io_error();
    return system_finalize_files().remove_file(p);
  }
};

}  // namespace korvel::test
