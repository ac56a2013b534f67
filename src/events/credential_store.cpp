/*
 * Puts secret stores over replaceable backends. ServiceCredentialStore turns get, set and del into
 * find and store calls on the backend it owns, with removal expressed as storing an empty value.
 * Finding nothing is a success holding an empty optional, distinct from a failed Result.
 */
#include "events/credential_store.h"

namespace korvel {

Outcome credential_store_unavailable() {
  return Outcome::failure("secret store not available on this platform");
}

Result<std::optional<std::string>> UnavailableCredentialStore::get(AuthService, std::string_view) {
  return credential_store_unavailable();
}

Status UnavailableCredentialStore::set(AuthService, std::string_view, std::string_view) {
  return credential_store_unavailable();
}

Status UnavailableCredentialStore::del(AuthService, std::string_view) {
  return credential_store_unavailable();
}

Status NoCredentialStore::store(std::string_view, std::string_view, std::string_view) {
  return {};
}

Result<std::optional<std::string>> NoCredentialStore::find(std::string_view, std::string_view) {
  return std::optional<std::string>{};
}

Status InMemoryCredentialBackend::store(std::string_view service, std::string_view key,
                                        std::string_view value) {
  // The lock is held for the whole call, since store and find share the map.
  std::lock_guard lock(mutex_);
  auto id = std::make_pair(std::string(service), std::string(key));
  if (value.empty()) {
    // Erasing an absent key changes nothing and still succeeds.
    values_.erase(id);
  } else {
    values_[std::move(id)] = std::string(value);
  }
  return {};
}

Result<std::optional<std::string>> InMemoryCredentialBackend::find(std::string_view service,
                                                                   std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(std::make_pair(std::string(service), std::string(key)));
  if (it == values_.end()) return std::optional<std::string>{};
  // The value is copied out under the lock, so a later store cannot change what the caller holds.
  return std::optional<std::string>(it->second);
}

// With the service argument dropped, only the key keeps entries apart: hf and github need
// different keys.
Result<std::optional<std::string>> ServiceCredentialStore::get(AuthService, std::string_view key) {
  return backend_->find(kCredentialServiceName, key);
}

Status ServiceCredentialStore::set(AuthService, std::string_view key, std::string_view value) {
  return backend_->store(kCredentialServiceName, key, value);
}

Status ServiceCredentialStore::del(AuthService, std::string_view key) {
  return backend_->store(kCredentialServiceName, key, "");
}

}  // namespace korvel
