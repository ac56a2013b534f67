// Archive fixtures made on the spot: make_archive.py (Python's zipfile and
// tarfile) writes a zip or tar from a JSON member list, so that traversal,
// absolute and link names can be stored exactly as a hostile archive holds
// them. Also a helper that lists what a directory tree holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "support/system_path.h"

namespace korvel::test {

inline std::string script_path(const std::string& name) {
  return std::string(KORVEL_TEST_SOURCE_DIR) + "/postproc/" + name;
}

// format: zip, tar, tar.gz, tar.xz or tar.bz2.
inline void make_archive(const std::filesystem::path& out, const std::string& format,
                         const nlohmann::json& members) {
  // Found on the system's path: tests may point PATH at fake tools.
  const auto python = find_in_path("python3", kSystemPath);
  ASSERT_TRUE(python.has_value());
  SystemProcessRunner runner;
  auto run = runner.run_process(
      CommandSpec{*python, {script_path("make_archive.py"), out.string(), format, members.dump()}, {}, {}});
  ASSERT_TRUE(run.ok()) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
}

// Every path under `dir`, relative, directories with a trailing '/', links
// as "name -> target".
inline std::set<std::string> tree_of(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out.insert(rel + " -> " + std::filesystem::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.insert(rel + "/");
    } else {
      out.insert(rel);
    }
  }
  return out;
}

}  // namespace korvel::test
