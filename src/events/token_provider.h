// The token source of the site resolvers and package installs. The provider
// made by token_provider_from_env reads a snapshot of the environment taken
// when it is made (first variable, then second, each trimmed and used only
// when not empty), then, when it has one, a credential backend under the
// service "krv". Every token it hands out is remembered in its own list and
// registered as a secret, so the trimmed value is masked in every later output
// line. Nothing here fails: a store failure counts as no token.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env_lookup.h"

namespace korvel {

class CredentialBackend;

// Which token to look up (note: a different order from AuthService).
enum class TokenKind : std::uint8_t { github = 0, hf = 1 };

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual std::optional<std::string> lookup_token(TokenKind kind) = 0;
  // Adds the token to the provider's list of handed-out tokens unless present.
  virtual void remember_token(std::string_view token) = 0;
};

class EnvTokenProvider final : public TokenProvider {
 public:
  EnvTokenProvider(EnvSnapshot env, std::shared_ptr<CredentialBackend> store)
      : env_(std::move(env)), store_(std::move(store)) {}

  std::optional<std::string> lookup_token(TokenKind kind) override;
  void remember_token(std::string_view token) override;
  // A copy of the tokens handed out so far, in order.
  std::vector<std::string> handed_out() const;

 private:
  EnvSnapshot env_;
  std::shared_ptr<CredentialBackend> store_;  // may be null
  mutable std::mutex mutex_;
  std::vector<std::string> handed_out_;
};

// A provider over a snapshot of the current process environment, no store.
std::shared_ptr<TokenProvider> token_provider_from_env();

}  // namespace korvel
