// CountingDirectoryNames: the file system's directory reads, counted per
// directory.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string_view>

#include "platform/leftover_temps.h"

namespace korvel::test {

class CountingDirectoryNames final : public DirectoryNames {
 public:
  std::map<std::filesystem::path, int> reads;

  void read(const std::filesystem::path& dir,
            const std::function<void(std::string_view name)>& each) override {
    ++reads[dir];
    system_directory_names().read(dir, each);
  }
};

}  // namespace korvel::test
