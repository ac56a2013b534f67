// Where the GitHub and Hugging Face tokens come from: the lookup the auth
// command uses (environment first, then the secret store) and the auth_status
// report of where each token would come from. A found token is registered as a
// secret before it is returned, so no later output line shows it. Store
// failures never reach the caller: they count as no token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "events/auth_service.h"
#include "events/event_record.h"

namespace korvel {

class CredentialStore;
class EnvLookup;

enum class TokenSource : std::uint8_t { environment = 0, store = 1 };

struct FoundToken {
  std::string token;
  TokenSource source = TokenSource::environment;
};

// The service's first variable, then its second (each used unchanged when it
// holds at least four bytes), then the store's value under the service word
// (at least four bytes). The token found is registered as a secret.
std::optional<FoundToken> lookup_auth_token(AuthService service, const EnvLookup& env,
                                            CredentialStore& store);

// The auth_status record: per service (keyed "github" and "hf") the keys
// configured, label, service and source, where source is "env",
// "credential_manager" or "none". No token text enters the record.
AuthStatusRecord auth_status_record(const EnvLookup& env, CredentialStore& store);

}  // namespace korvel
