#include "events/secret_registry.h"

#include <algorithm>
#include <mutex>

namespace korvel {
namespace {

struct SecretRegistry {
  std::mutex mutex;
  std::vector<std::string> values;
};

// Created on first use and never destroyed, so late output during shutdown
// still sees every secret.
SecretRegistry& registry() {
  static SecretRegistry* instance = new SecretRegistry();
  return *instance;
}

}  // namespace

void register_secret(std::string value) {
  if (value.size() < kMinSecretBytes) return;
  SecretRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (std::find(reg.values.begin(), reg.values.end(), value) != reg.values.end()) return;
  reg.values.push_back(std::move(value));
}

std::vector<std::string> registered_secrets_snapshot() {
  SecretRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.values;
}

}  // namespace korvel
