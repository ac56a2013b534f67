/*
 * Fills the host description from uname and confstr, and reads the process's own memory map for
 * the musl loader only when confstr yields no text.
 */
#include "platform/host_platform.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>

namespace korvel {
namespace {

constexpr std::string_view kGlibcWord = "glibc";
constexpr std::string_view kMuslLoader = "/ld-musl-";
constexpr const char* kOwnMaps = "/proc/self/maps";

std::string glibc_version_text() {
#ifdef _CS_GNU_LIBC_VERSION
  // The size counts the terminating NUL: "glibc 2.36" gives 11 and is trimmed to 10 below, while 0
  // (no value) and 1 (empty text) end in the empty result.
  const std::size_t size = ::confstr(_CS_GNU_LIBC_VERSION, nullptr, 0);
  if (size > 1) {
    std::string text(size, '\0');
    ::confstr(_CS_GNU_LIBC_VERSION, text.data(), size);
    text.resize(size - 1);
    return text;
  }
#endif
  return {};
}

std::string own_maps() {
  std::ifstream in(kOwnMaps);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool HostPlatform::arm64() const { return machine == "aarch64" || machine == "arm64"; }

CLibraryFamily c_library_of(std::string_view confstr_glibc, std::string_view maps) {
  if (confstr_glibc.starts_with(kGlibcWord)) return CLibraryFamily::glibc;
  if (maps.find(kMuslLoader) != std::string_view::npos) return CLibraryFamily::musl;
  return CLibraryFamily::unknown;
}

HostPlatform host_platform() {
  HostPlatform p;
  utsname u{};
  if (::uname(&u) == 0) {
    for (const char* c = u.sysname; *c != '\0'; ++c) {
      // The cast matters because tolower on a negative char is undefined.
      p.os += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    p.machine = u.machine;
  }
  const std::string glibc = glibc_version_text();
  // A non-empty text that does not start with "glibc" ends as unknown, since the maps argument is
  // then empty.
  p.libc = c_library_of(glibc, glibc.empty() ? own_maps() : std::string());
  return p;
}

bool names_linux(std::string_view os) { return os.starts_with("linux"); }

}  // namespace korvel
