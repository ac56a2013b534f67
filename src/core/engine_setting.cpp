/*
 * Holds the engine choice for the whole process in one mutex-guarded string. The setter stores
 * only a checked, normalised name, so a refused value leaves the previous choice in force.
 */
#include "core/engine_setting.h"

#include <mutex>

#include "core/text.h"

namespace korvel {

namespace {

struct EngineSetting {
  std::mutex lock;
  std::string value;
};

EngineSetting& engine_setting() {
  static EngineSetting setting;
  return setting;
}

}  // namespace

Status set_engine(std::string_view value) {
  const std::string normalised = ascii_lower(trim_unicode(value));
  if (normalised != "aria2" && normalised != "inproc") {
    return Outcome::usage("engine must be one of ['aria2', 'inproc'], got '" + std::string(value) +
                          "'");
  }
  // Locked only after the check; " ARIA2 " is stored as "aria2".
  EngineSetting& setting = engine_setting();
  std::lock_guard guard(setting.lock);
  setting.value = normalised;
  return {};
}

std::string current_engine() {
  EngineSetting& setting = engine_setting();
  std::lock_guard guard(setting.lock);
  // Empty means nothing has been set yet. The result is copied while the lock is held.
  return setting.value.empty() ? std::string("inproc") : setting.value;
}

}  // namespace korvel
