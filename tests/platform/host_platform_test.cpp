/*
 * Compares the detected operating system, machine and C library with what the system's own
 * commands report, then feeds fixed texts to the rules behind them. The fixed texts cover machines
 * and libraries other than the one running the tests.
 */
#include "platform/host_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace korvel {
namespace {

// A command that cannot run or prints nothing gives an empty string. The trailing newline is
// dropped so that results compare directly.
std::string command_output(const char* command) {
  std::string out;
  if (FILE* p = ::popen(command, "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(HostPlatform, NamesThisLinuxMachine) {
  const HostPlatform p = host_platform();
  EXPECT_EQ(p.os, "linux");
  EXPECT_EQ(p.machine, command_output("uname -m"));
  // getconf answers only where the C library is glibc.
  const bool glibc = command_output("getconf GNU_LIBC_VERSION 2>/dev/null").starts_with("glibc ");
  EXPECT_EQ(p.libc, glibc ? CLibraryFamily::glibc : CLibraryFamily::unknown);
}

TEST(HostPlatform, CLibraryFromItsVersionTextOrItsLoader) {
  // A process that musl's loader started has it mapped.
  const std::string musl_maps =
      "55d0c6a00000-55d0c6a02000 r--p 00000000 08:01 131 /usr/bin/korvel\n"
      "7f3c1d2e4000-7f3c1d2f9000 r--p 00000000 08:01 2901 /lib/ld-musl-x86_64.so.1\n";
  const std::string glibc_maps = "7f3c1d2e4000-7f3c1d2f9000 r--p 00000000 08:01 2901 /usr/lib/x86_64-linux-gnu/libc.so.6\n";
  EXPECT_EQ(c_library_of("glibc 2.36", glibc_maps), CLibraryFamily::glibc);
  EXPECT_EQ(c_library_of("", musl_maps), CLibraryFamily::musl);
  // The mappings identify only musl. Without a version text even a mapped libc.so.6 stays unknown.
  EXPECT_EQ(c_library_of("", glibc_maps), CLibraryFamily::unknown);
  EXPECT_EQ(c_library_of("", ""), CLibraryFamily::unknown);
}

TEST(HostPlatform, ArmIsRecognisedByEitherWord) {
  struct Row {
    const char* machine;
    bool arm64;
  };
  for (const Row& row : {Row{"aarch64", true}, Row{"arm64", true}, Row{"x86_64", false},
                         Row{"armv7l", false}, Row{"i686", false}, Row{"", false}}) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((HostPlatform{"linux", row.machine}.arm64()), row.arm64) << row.machine;
  }
}

}  // namespace
}  // namespace korvel
