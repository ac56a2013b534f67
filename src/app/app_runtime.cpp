// The parts of App that need the complete runtime type.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/app.h"
#include "platform/runtime.h"

namespace korvel {

Runtime& App::runtime() {
  if (!runtime_) {
    try {
      runtime_ = std::make_shared<Runtime>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal: building the asynchronous runtime failed: %s\n", e.what());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  return *runtime_;
}

}  // namespace korvel
