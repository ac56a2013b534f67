#include "platform/host_platform.h"

#include <sys/utsname.h>

#include <cctype>

namespace korvel {

bool HostPlatform::arm64() const { return machine == "aarch64" || machine == "arm64"; }

HostPlatform host_platform() {
  HostPlatform p;
  utsname u{};
  if (::uname(&u) == 0) {
    for (const char* c = u.sysname; *c != '\0'; ++c) {
      p.os += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    p.machine = u.machine;
  }
  return p;
}

}  // namespace korvel
