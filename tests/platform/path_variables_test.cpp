#include "platform/path_variables.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

TEST(PathVariables, RelativeEntriesAreMadeAbsoluteAndEmptyOnesDropped) {
  const std::filesystem::path base = "/home/u/work";
  const struct {
    const char* entry;
    std::optional<std::string> expected;
  } cases[] = {
      {"PYTHONPATH=../pp", "PYTHONPATH=/home/u/work/../pp"},
      {"PYTHONPATH=:../pp", "PYTHONPATH=/home/u/work/../pp"},
      {"PYTHONPATH=/opt/lib::lib:", "PYTHONPATH=/opt/lib:/home/u/work/lib"},
      {"PYTHONPATH=.", "PYTHONPATH=/home/u/work/."},
      {"PYTHONPATH=", std::nullopt},
      {"PYTHONPATH=::", std::nullopt},
      {"PATH=bin:/usr/bin", "PATH=/home/u/work/bin:/usr/bin"},
      {"LD_LIBRARY_PATH=lib", "LD_LIBRARY_PATH=/home/u/work/lib"},
      {"LD_PRELOAD=libx.so ./liby.so:/lib/libz.so", "LD_PRELOAD=libx.so:/home/u/work/./liby.so:/lib/libz.so"},
      {"PYTHONHOME=env:/opt/env", "PYTHONHOME=/home/u/work/env:/opt/env"},
      {"VIRTUAL_ENV=../venv", "VIRTUAL_ENV=/home/u/work/../venv"},
      {"TMPDIR=tmp", "TMPDIR=/home/u/work/tmp"},
      {"SSL_CERT_DIR=certs:/etc/ssl/certs", "SSL_CERT_DIR=/home/u/work/certs:/etc/ssl/certs"},
      {"XDG_CACHE_HOME=/already/absolute", "XDG_CACHE_HOME=/already/absolute"},
      {"VIRTUAL_ENV=", std::nullopt},
      // Not a path variable: unchanged, whatever it looks like.
      {"KRV_OTHER=../x::y", "KRV_OTHER=../x::y"},
      {"PYTHONSAFEPATH=1", "PYTHONSAFEPATH=1"},
      {"MYPATH=rel", "MYPATH=rel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(child_environment_entry(c.entry, base), c.expected) << c.entry;
  }
}

TEST(PathVariables, WithoutAKnownWorkingDirectoryRelativeEntriesAreDropped) {
  EXPECT_EQ(child_environment_entry("PATH=bin:/usr/bin", {}), "PATH=/usr/bin");
  EXPECT_EQ(child_environment_entry("PYTHONPATH=../pp", {}), std::nullopt);
  EXPECT_EQ(child_environment_entry("HOME=/home/u", {}), "HOME=/home/u");
}

// A child started in another directory reads the path variables it
// inherits, and those set for it, as the user's directory names them.
TEST(PathVariables, AChildInAnotherDirectoryReadsTheUsersDirectory) {
  test::TempDir elsewhere;
  const std::string cwd = std::filesystem::current_path().string();
  const char* saved = std::getenv("PYTHONPATH");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("PYTHONPATH", "../pp::lib", 1);
  SystemProcessRunner runner;
  CommandSpec spec{"sh", {"-c", "printf '%s|%s|%s' \"$PYTHONPATH\" \"$LD_LIBRARY_PATH\" \"${VIRTUAL_ENV-unset}\""},
                   {{"LD_LIBRARY_PATH", "lib:/usr/lib"}, {"VIRTUAL_ENV", ""}}, elsewhere.path().string()};
  auto out = runner.run_process(spec);
  if (before) {
    ::setenv("PYTHONPATH", before->c_str(), 1);
  } else {
    ::unsetenv("PYTHONPATH");
  }
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->stdout_text, cwd + "/../pp:" + cwd + "/lib|" + cwd + "/lib:/usr/lib|unset");
}

}  // namespace
}  // namespace korvel
