/*
 * Looks up a token by kind, from the captured environment first and the credential store second.
 * Whichever source answers, the trimmed token goes through the same last step, which records it in
 * the provider's list and in the process-wide secret registry before the caller gets it. The
 * environment and store are read without holding the mutex, which guards just the list.
 */
#include "events/token_provider.h"

#include <algorithm>

#include "core/text.h"
#include "events/credential_store.h"
#include "events/secret_registry.h"

namespace korvel {
namespace {

struct TokenKindInfo {
  std::string_view first_var;
  std::string_view second_var;
  std::string_view store_key;
};

// Indexed by the numeric value of TokenKind, so the rows must stay in the enum's order: github is
// 0, hf is 1.
constexpr TokenKindInfo kTokenKinds[] = {
    {"GITHUB_TOKEN", "GH_TOKEN", "github"},
    {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "hf"},
};

std::optional<std::string> trimmed_non_empty(std::string_view value) {
  const std::string_view trimmed = trim_unicode(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> EnvTokenProvider::lookup_token(TokenKind kind) {
  const TokenKindInfo& info = kTokenKinds[static_cast<std::size_t>(kind)];
  std::optional<std::string> token;
  for (std::string_view name : {info.first_var, info.second_var}) {
    // A variable that is set but blank leaves the token empty, so the loop goes on to the second
    // name.
    if (std::optional<std::string> value = env_.env_var(name)) token = trimmed_non_empty(*value);
    if (token) break;
  }
  if (!token && store_) {
    Result<std::optional<std::string>> found = store_->find(kCredentialServiceName, info.store_key);
    // A failed find, a missing entry and a blank entry all leave the token empty.
    if (found.ok() && found.value()) token = trimmed_non_empty(*found.value());
  }
  if (token) {
    remember_token(*token);
    // The trimmed text need not equal any variable's value, so it is masked
    // through the registry rather than through the token variables.
    register_secret(*token);
  }
  return token;
}

void EnvTokenProvider::remember_token(std::string_view token) {
  std::lock_guard lock(mutex_);
  // Looking up the same token again adds nothing, so the list keeps the order of first use.
  if (std::find(handed_out_.begin(), handed_out_.end(), token) == handed_out_.end()) {
    handed_out_.emplace_back(token);
  }
}

std::vector<std::string> EnvTokenProvider::handed_out() const {
  std::lock_guard lock(mutex_);
  return handed_out_;
}

std::shared_ptr<TokenProvider> token_provider_from_env() {
  return std::make_shared<EnvTokenProvider>(EnvSnapshot::capture(), nullptr);
}

}  // namespace korvel
