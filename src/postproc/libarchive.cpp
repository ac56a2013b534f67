#include "postproc/libarchive.h"

#include <dlfcn.h>

#include <string>

namespace korvel {

namespace {

// The soname of the libarchive the headers belong to.
constexpr const char* kSoname = "libarchive.so.13";

Result<LibArchive> load() {
  // Never closed: the table lives as long as the process.
  void* lib = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Outcome::failure(std::string("cannot load ") + kSoname + ": " + (why ? why : "unknown error"));
  }
  LibArchive api;
#define KORVEL_LIBARCHIVE_LOAD(name)                                                \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name));             \
  if (api.name == nullptr) return Outcome::failure(std::string(kSoname) + " has no " #name);
  KORVEL_LIBARCHIVE_FUNCTIONS(KORVEL_LIBARCHIVE_LOAD)
#undef KORVEL_LIBARCHIVE_LOAD
  return api;
}

}  // namespace

Result<const LibArchive*> load_libarchive() {
  static const Result<LibArchive> loaded = load();
  if (!loaded) return loaded.error();
  return &loaded.value();
}

}  // namespace korvel
