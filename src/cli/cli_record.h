// Cli: the parsed option record of the main grammar, one field per option, in
// declaration order. The application reads it field by field. Every field that
// is neither optional nor a list always holds a value (its option is a flag or
// declares a default).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/value_sets.h"

namespace korvel {

struct Cli {
  std::vector<std::string> targets;
  bool audio = true;
  bool video = false;
  bool lossless = true;
  bool no_lossless = false;
  bool mp3 = false;
  std::optional<AudioCodec> audio_codec;
  std::optional<VideoQuality> quality;
  bool playlist = false;
  bool subs = false;
  bool thumbnail = true;
  std::optional<std::string> cookies_from_browser;
  bool sponsorblock = false;
  bool ejs_remote = false;
  std::int64_t connections = 16;
  EngineChoice engine = EngineChoice::Inproc;
  std::optional<std::string> output;
  std::optional<std::string> input_file;
  bool extract = false;
  std::optional<std::string> checksum;
  bool verify = false;
  std::optional<std::string> format;
  bool quiet = false;
  bool json = false;
  bool non_interactive = false;
  bool yes = false;
  bool verbose = false;
  bool debug = false;
  std::optional<std::string> limit_rate;
  std::optional<std::string> anti_throttle = std::string("4MBps");
  bool no_anti_throttle = false;
  std::int64_t anti_throttle_grace = 5;
  std::optional<std::string> watchdog;
  bool caffeinate = true;
  bool net_watch = true;
  double stall_timeout = 30.0;
  bool require_ac = false;
  bool no_require_ac = false;
  bool pause_on_low_power = false;
  std::vector<std::string> mirrors;
  std::optional<std::string> when_fast;
  std::optional<std::string> start_at;
  std::int64_t priority = 0;
  bool all_flag = false;
  std::int64_t interval = 900;
  double duration = 60.0;
  bool http3_probe = false;
  std::optional<std::string> proxy;
  bool push_adb = false;
  std::optional<std::string> asset;
  bool all_assets = false;
  bool select = false;
  bool source = false;
  std::optional<std::string> branch;
  bool history = false;
  std::int64_t history_limit = 15;
  std::optional<std::string> search;
  std::optional<TargetType> history_type;
  bool success = false;
  bool failed = false;
  bool clear_history = false;
  std::optional<std::int64_t> from_history;
  bool clean = false;
  bool diagnose = false;
  bool doctor = false;
  bool sign = false;
  bool no_xattr = false;
  bool notify = false;
  std::optional<std::string> from_curl;
  bool clipboard = false;
  std::string host = "127.0.0.1";
  std::int64_t port = 8000;
  bool reload = false;
  std::optional<std::string> doh_endpoint;
  std::vector<std::string> headers;
  std::optional<std::string> cookies;
  bool audio_only = false;
  bool embed_metadata = false;
  bool embed_thumbnail = false;

  bool operator==(const Cli&) const = default;
};

// A field-by-field copy (lists and texts copied, absent values stay absent).
Cli copy_cli(const Cli& cli);

// The diagnostic text form: "Cli { targets: [...], audio: true, ... }".
std::string debug_text(const Cli& cli);

}  // namespace korvel
