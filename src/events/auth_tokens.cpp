/*
 * Finds a service's token and reports its source without revealing it. Both paths try the
 * environment through env_token and turn to the store through stored_token only when that gives
 * nothing. They keep this order separately, so a change to one must be made in the other, or the
 * status would name a source the lookup does not use.
 */
#include "events/auth_tokens.h"

#include "core/env_lookup.h"
#include "events/credential_store.h"
#include "events/secret_registry.h"

namespace korvel {
namespace {

// The first of the service's two variables holding at least four bytes.
std::optional<std::string> env_token(const AuthServiceInfo& info, const EnvLookup& env) {
  for (std::string_view name : {info.first_var, info.second_var}) {
    std::optional<std::string> value = env.env_var(name);
    // A value that is too short is passed over like an unset one: with "abc" in HF_TOKEN,
    // HUGGING_FACE_HUB_TOKEN is still tried.
    if (value && value->size() >= kMinSecretBytes) return value;
  }
  return std::nullopt;
}

// The store's value under the service word; a failure counts as nothing.
std::optional<std::string> stored_token(AuthService service, CredentialStore& store) {
  Result<std::optional<std::string>> found = store.get(service, service_info(service).word);
  if (!found.ok()) return std::nullopt;
  // Success may still hold an empty optional, which callers see just as they see a failure.
  return std::move(found).value();
}

std::string_view token_source_word(AuthService service, const EnvLookup& env,
                                   CredentialStore& store) {
  if (env_token(service_info(service), env)) return "env";
  if (stored_token(service, store)) return "credential_manager";
  return "none";
}

}  // namespace

std::optional<FoundToken> lookup_auth_token(AuthService service, const EnvLookup& env,
                                            CredentialStore& store) {
  std::optional<FoundToken> found;
  // A token found here ends the search, so the store is not even asked.
  if (std::optional<std::string> value = env_token(service_info(service), env)) {
    found = FoundToken{std::move(*value), TokenSource::environment};
  } else if (std::optional<std::string> stored = stored_token(service, store);
             stored && stored->size() >= kMinSecretBytes) {
    found = FoundToken{std::move(*stored), TokenSource::store};
  }
  if (found) register_secret(found->token);
  return found;
}

AuthStatusRecord auth_status_record(const EnvLookup& env, CredentialStore& store) {
  JsonValue services = JsonValue::object();
  for (AuthService service : {AuthService::hf, AuthService::github}) {
    const AuthServiceInfo& info = service_info(service);
    const std::string_view source = token_source_word(service, env, store);
    // The service word serves twice, as the key of the entry and as its "service" value.
    services[std::string(info.word)] = {
        {"configured", source != "none"},
        {"label", info.label},
        {"service", info.word},
        {"source", source},
    };
  }
  AuthStatusRecord record;
  record.services = std::move(services);
  return record;
}

}  // namespace korvel
