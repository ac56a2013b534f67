// Per-service secret stores. The program keeps no secrets of its own: the
// stores it uses find nothing and keep nothing, or fail with a fixed text.
// CredentialStore is what the token lookups ask; ServiceCredentialStore maps
// it onto a CredentialBackend under the fixed service name "krv".
// Failures are Outcome::failure with a message text; none of these throws.
#pragma once

#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "events/auth_service.h"

namespace korvel {

// The service name under which the program's secrets would be kept.
inline constexpr std::string_view kCredentialServiceName = "krv";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::optional<std::string>> get(AuthService service, std::string_view key) = 0;
  virtual Status set(AuthService service, std::string_view key, std::string_view value) = 0;
  virtual Status del(AuthService service, std::string_view key) = 0;
};

// A store that cannot be reached here: every operation fails with
// "secret store not available on this platform".
class UnavailableCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(AuthService service, std::string_view key) override;
  Status set(AuthService service, std::string_view key, std::string_view value) override;
  Status del(AuthService service, std::string_view key) override;
};

// The failure behind every operation of UnavailableCredentialStore.
Outcome credential_store_unavailable();

// The storage beneath ServiceCredentialStore, addressed by service name and key.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // Stores the value; the empty value asks for removal.
  virtual Status store(std::string_view service, std::string_view key, std::string_view value) = 0;
  virtual Result<std::optional<std::string>> find(std::string_view service,
                                                  std::string_view key) = 0;
};

// The backend of this platform, which has no credential manager: it keeps
// nothing, so store succeeds without effect and find finds nothing.
class NoCredentialStore final : public CredentialBackend {
 public:
  Status store(std::string_view service, std::string_view key, std::string_view value) override;
  Result<std::optional<std::string>> find(std::string_view service, std::string_view key) override;
};

// A backend that keeps values in memory for the life of the object; for
// tests of the code that consults a store.
class InMemoryCredentialBackend final : public CredentialBackend {
 public:
  Status store(std::string_view service, std::string_view key, std::string_view value) override;
  Result<std::optional<std::string>> find(std::string_view service, std::string_view key) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
};

// Forwards every operation to its backend under the service name "krv"; the
// AuthService argument is not used (the key names the service).
class ServiceCredentialStore final : public CredentialStore {
 public:
  explicit ServiceCredentialStore(std::unique_ptr<CredentialBackend> backend)
      : backend_(std::move(backend)) {}

  Result<std::optional<std::string>> get(AuthService service, std::string_view key) override;
  Status set(AuthService service, std::string_view key, std::string_view value) override;
  Status del(AuthService service, std::string_view key) override;

 private:
  std::unique_ptr<CredentialBackend> backend_;
};

}  // namespace korvel
