// The words that name the machine this process runs on: the operating system
// ("linux") and the processor as uname reports it ("x86_64", "aarch64", ...).
// The site resolvers pick release assets, wheels and bottles with them.
//
// Error conventions: never fails; a uname that cannot answer gives empty words.
#pragma once

#include <string>

namespace korvel {

struct HostPlatform {
  std::string os;       // uname's system name in lower case: "linux"
  std::string machine;  // uname's machine field, e.g. "x86_64", "aarch64"

  // Whether the processor is 64-bit Arm ("aarch64" or "arm64").
  bool arm64() const;
};

HostPlatform host_platform();

}  // namespace korvel
