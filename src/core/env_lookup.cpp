/*
 * Answers lookups by name from two sources: the live process, asked through getenv on each call,
 * or a map that capture() fills once from environ, so that later changes to the process do not
 * reach it.
 */
#include "core/env_lookup.h"

#include <cstdlib>
#include <cstring>

#include "core/text.h"

extern char** environ;

namespace korvel {

std::optional<std::string> ProcessEnvLookup::env_var(std::string_view name) const {
  // The names asked for are short: the C string is made on the stack.
  char small[64];
  std::string large;
  const char* key = small;
  // Strictly less, as the terminator takes a byte: a name of 63 bytes fits the array, one of 64
  // goes to the string.
  if (name.size() < sizeof small) {
    std::memcpy(small, name.data(), name.size());
    small[name.size()] = '\0';
  } else {
    large.assign(name);
    key = large.c_str();
  }
  const char* value = std::getenv(key);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

const EnvLookup& process_env() {
  static const ProcessEnvLookup instance;
  return instance;
}

EnvSnapshot EnvSnapshot::capture() {
  EnvSnapshot snap;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view pair(*entry);
    // The first '=' splits the entry, so "A=b=c" gives A the value "b=c".
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = pair.substr(eq + 1);
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    // Of a name listed twice, the later entry stays.
    snap.vars_.insert_or_assign(std::string(name), std::string(value));
  }
  return snap;
}

std::optional<std::string> EnvSnapshot::env_var(std::string_view name) const {
  const auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvel
