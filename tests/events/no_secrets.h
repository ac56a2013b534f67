// A redactor with no registered secrets and an empty environment, for tests
// that render records and need only the fixed masking rules.
#pragma once

#include "core/env_lookup.h"
#include "events/secret_registry.h"

namespace korvel {

inline Redactor no_secrets() { return build_redactor({}, EnvSnapshot{}); }

}  // namespace korvel
