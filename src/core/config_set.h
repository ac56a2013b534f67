// The config command's two operations: the JSON object form of a
// configuration, and changing one key from text typed on the command line
// (read by the key's kind, rebuilt, validated, engine applied, saved - all or
// nothing).
//
// Error conventions: config_set returns a Usage outcome whose text is the
// whole message, except when config.json does not load and cannot be set
// aside before it would be replaced: that Io outcome comes back unchanged.
// On failure the caller's record is unchanged.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/outcome.h"

namespace korvel {

// The 24 keys as a JSON object (sorted by key); a stall_timeout that is not
// finite becomes null.
nlohmann::json config_to_json(const KRVConfig& config);

// Sets `key` from `value_text`; on success replaces `config` and returns
// "Updated {key} -> {value as read}".
Result<std::string> config_set(KRVConfig& config, std::string_view key, std::string_view value_text);

}  // namespace korvel
