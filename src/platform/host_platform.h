// The words that name the machine this process runs on: the operating system
// ("linux"), the processor as uname reports it ("x86_64", "aarch64", ...) and
// the C library its programs are built for. The site resolvers pick release
// assets, wheels and bottles with them.
//
// Error conventions: never fails; a uname that cannot answer gives empty
// words, a C library that does not say what it is stays unknown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

// Linux programs are built for one C library: glibc or musl.
enum class CLibraryFamily : std::uint8_t { unknown, glibc, musl };

struct HostPlatform {
  std::string os;       // uname's system name in lower case: "linux"
  std::string machine;  // uname's machine field, e.g. "x86_64", "aarch64"
  CLibraryFamily libc = CLibraryFamily::unknown;  // the C library this process runs on

  // Whether the processor is 64-bit Arm ("aarch64" or "arm64").
  bool arm64() const;
};

// The C library of a process, learned the way the interpreter probe of the pip
// command learns its interpreter's: glibc when the library states its version
// (`confstr_glibc` holds what confstr(_CS_GNU_LIBC_VERSION) gave, empty when
// nothing), musl when the musl loader is mapped into the process (`maps`, the
// text of /proc/self/maps); else unknown.
CLibraryFamily c_library_of(std::string_view confstr_glibc, std::string_view maps);

HostPlatform host_platform();

// Whether an operating-system word names Linux ("linux", as Python's "linux2").
bool names_linux(std::string_view os);

}  // namespace korvel
