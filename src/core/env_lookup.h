// Reading environment variables through a small interface, so that the token
// lookups, the masking of token values and the proxy route of the HTTP clients
// can be tested with a fixed environment. A variable that is unset or whose value is not valid UTF-8 reads
// as absent. Nothing here fails.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class EnvLookup {
 public:
  virtual ~EnvLookup() = default;
  // The variable's value when it is set and valid UTF-8.
  virtual std::optional<std::string> env_var(std::string_view name) const = 0;
};

// The live process environment, read on every call.
class ProcessEnvLookup final : public EnvLookup {
 public:
  std::optional<std::string> env_var(std::string_view name) const override;
};

// The process environment as one shared stateless accessor.
const EnvLookup& process_env();

// A fixed set of variables: a snapshot of the process or one built by a test.
class EnvSnapshot final : public EnvLookup {
 public:
  EnvSnapshot() = default;
  explicit EnvSnapshot(const std::map<std::string, std::string>& vars)
      : vars_(vars.begin(), vars.end()) {}

  // Every variable of the process whose name and value are valid UTF-8.
  static EnvSnapshot capture();

  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  std::optional<std::string> env_var(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace korvel
