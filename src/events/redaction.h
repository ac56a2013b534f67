// Secret masking for everything the program prints: values under sensitive
// key names, the bearer, token and cookie patterns inside texts, and the
// literal values of the known secrets (the token environment variables and the
// secret registry). A Redactor holds the known secrets of one line; build a
// fresh one per line so that a secret registered meanwhile is masked from the
// next line on. Nothing here fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class EnvLookup;

// What a masked value becomes.
inline constexpr std::string_view kRedactedMask = "***REDACTED***";

// The token variables whose values are masked, in masking order.
inline constexpr std::string_view kTokenEnvVars[] = {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                                                     "GITHUB_TOKEN", "GH_TOKEN"};

struct Redactor {
  std::vector<std::string> env_secrets;         // token variable values, in kTokenEnvVars order
  std::vector<std::string> registered_secrets;  // the registry's values, in registration order
};

// The usable token variables (set, valid UTF-8, longer than 3 bytes, untrimmed).
Redactor env_token_secrets(const EnvLookup& env);
// env_token_secrets with the given values appended as registered secrets.
Redactor build_redactor(const std::vector<std::string>& registered, const EnvLookup& env);
// The redactor of a line written now: the process environment and the registry.
Redactor current_redactor();

// Whether a key names a secret: its ASCII-lowered form contains secret, token,
// authorization, password, cookie, api_key, apikey or credential.
bool is_sensitive_key(std::string_view key);

// The text with the three patterns and then every known secret masked.
std::string scrub_text(const Redactor& redactor, std::string_view text);

}  // namespace korvel
