// The user configuration KRVConfig: its 24 keys, defaults, the type contract by
// which a JSON object becomes a record, and the validation every record passes
// before it is used or written.
//
// Error conventions: type errors are returned as Usage outcomes carrying the
// reader's text ("invalid type: ..., expected ..."); validation failures are
// Usage outcomes with the user-facing message. Validation normalises the record
// in place, so callers validate a copy or discard the record on failure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/outcome.h"

namespace korvel {

struct KRVConfig {
  std::int32_t schema_version = 2;
  std::int32_t connections = 16;
  std::string output_dir = ".";
  std::string audio_codec = "aac";
  std::string video_quality = "best";
  bool auto_extract = false;
  bool auto_adb_push = false;
  std::string bin_dir;  // default_config() fills in default_bin_dir()
  std::string adb_music_dir = "/storage/emulated/0/Music";
  std::string adb_download_dir = "/storage/emulated/0/Download";
  std::optional<std::string> max_download_limit;
  std::int32_t history_limit = 50;
  std::optional<std::string> anti_throttle = std::string("4MBps");
  std::int32_t anti_throttle_grace = 5;
  std::string watchdog = "v2";
  std::optional<std::string> ytdlp_player_client;
  bool caffeinate = true;
  bool net_watch = true;
  double stall_timeout = 30.0;
  bool require_ac = false;
  bool pause_on_low_power = false;
  std::string isp = "auto";
  std::optional<std::string> doh_endpoint;
  std::string engine = "inproc";

  bool operator==(const KRVConfig&) const = default;
};

// One key of the record, in declaration order (the order of config.json).
using ConfigMember = std::variant<std::int32_t KRVConfig::*, double KRVConfig::*, bool KRVConfig::*,
                                  std::string KRVConfig::*, std::optional<std::string> KRVConfig::*>;
struct ConfigField {
  std::string_view key;
  ConfigMember member;
};
inline constexpr std::size_t kConfigKeyCount = 24;
const std::array<ConfigField, kConfigKeyCount>& config_fields();

// The defaults; bin_dir follows the environment of the moment.
KRVConfig default_config();

// Builds a record from a JSON object: present keys must hold their type,
// absent keys take the defaults, other keys are ignored.
Result<KRVConfig> deserialize_config(const nlohmann::json& value);

// Checks and normalises the record in place; the first failing rule wins.
Status validate_config(KRVConfig& config);

// The isp field trimmed, "auto" in any letter case folded to "auto".
std::string effective_isp(const KRVConfig& config);

// Display text of a configuration value: None, True, False, a string's text,
// or the compact JSON text of anything else (16, 30.0).
std::string config_value_repr(const nlohmann::json& value);

// 30 -> "30.0", -2 -> "-2.0", -0.25 -> "-0.25"; never an exponent.
std::string message_number_text(double value);

// How a JSON value is named in the reader's error messages ("integer `5`",
// "floating point `16.0`", "string \"x\"", "null", "sequence", "map").
std::string describe_json_value(const nlohmann::json& value);

}  // namespace korvel
