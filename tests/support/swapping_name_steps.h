// SwappingNameSteps: the system's steps of a checked removal, with an action
// run after the name was looked at and before it is unlinked (another
// process moving files in that instant).
#pragma once

#include <functional>
#include <utility>

#include "platform/name_removal.h"

namespace korvel::test {

class SwappingNameSteps final : public NameSteps {
 public:
  explicit SwappingNameSteps(std::function<void()> between) : between_(std::move(between)) {}

  int stat_at(int dir, const char* name, struct stat& st) override {
    const int r = system_name_steps().stat_at(dir, name, st);
    if (between_) std::exchange(between_, nullptr)();
    return r;
  }
  int unlink_at(int dir, const char* name) override { return system_name_steps().unlink_at(dir, name); }

 private:
  std::function<void()> between_;
};

}  // namespace korvel::test
