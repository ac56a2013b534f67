#include "platform/host_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace korvel {
namespace {

std::string uname_m() {
  std::string out;
  if (FILE* p = ::popen("uname -m", "r")) {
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
  EXPECT_EQ(p.machine, uname_m());
}

TEST(HostPlatform, ArmIsRecognisedByEitherWord) {
  struct Row {
    const char* machine;
    bool arm64;
  };
  for (const Row& row : {Row{"aarch64", true}, Row{"arm64", true}, Row{"x86_64", false},
                         Row{"armv7l", false}, Row{"i686", false}, Row{"", false}}) {
    EXPECT_EQ((HostPlatform{"linux", row.machine}.arm64()), row.arm64) << row.machine;
  }
}

}  // namespace
}  // namespace korvel
