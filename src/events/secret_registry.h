// The process-wide list of secret values that every output line masks: tokens
// found by the token lookups and tokens read by the auth command. It only grows,
// keeps registration order, holds no duplicates and nothing shorter than four
// bytes. Safe to use from any thread; nothing here reports an error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvel {

// Values shorter than this are never registered (and never masked).
inline constexpr std::size_t kMinSecretBytes = 4;

// Adds the value unless it is shorter than four bytes or already registered.
void register_secret(std::string value);

// A copy of the registered values in registration order.
std::vector<std::string> registered_secrets_snapshot();

}  // namespace korvel
