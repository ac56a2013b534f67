/*
 * Turns a record into a JSON object and changes one key of it from typed text. The text is read by
 * the key's kind and put into the object form of the current record, which is then rebuilt and
 * validated as a whole. Only after that do side effects start, in a fixed order: a config.json
 * that does not load is set aside, the process-wide engine is switched, the file is saved, and
 * last the caller's record is replaced.
 */
#include "core/config_set.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/config_file.h"
#include "core/engine_setting.h"
#include "core/text.h"

namespace korvel {

using json = nlohmann::json;

namespace {

enum class SetKind { Integer, Number, Flag, TextOrNone, LowerText, Text };

struct SettableKey {
  std::string_view key;
  SetKind kind;
};

// Every key of the record except schema_version, which save_config forces to 2; naming that one is
// answered as an unknown key.
constexpr std::array<SettableKey, 23> kSettableKeys = {{
    {"connections", SetKind::Integer},
    {"history_limit", SetKind::Integer},
    {"anti_throttle_grace", SetKind::Integer},
    {"stall_timeout", SetKind::Number},
    {"auto_extract", SetKind::Flag},
    {"auto_adb_push", SetKind::Flag},
    {"caffeinate", SetKind::Flag},
    {"net_watch", SetKind::Flag},
    {"require_ac", SetKind::Flag},
    {"pause_on_low_power", SetKind::Flag},
    {"max_download_limit", SetKind::TextOrNone},
    {"anti_throttle", SetKind::TextOrNone},
    {"ytdlp_player_client", SetKind::TextOrNone},
    {"engine", SetKind::LowerText},
    {"output_dir", SetKind::Text},
    {"audio_codec", SetKind::Text},
    {"video_quality", SetKind::Text},
    {"bin_dir", SetKind::Text},
    {"adb_music_dir", SetKind::Text},
    {"adb_download_dir", SetKind::Text},
    {"watchdog", SetKind::Text},
    {"isp", SetKind::Text},
    {"doh_endpoint", SetKind::Text},
}};

// Compared with lower-cased input, so entries in both lists must be lower case to match.
constexpr std::array<std::string_view, 4> kTrueWords = {"1", "true", "yes", "on"};
constexpr std::array<std::string_view, 4> kFalseWords = {"0", "false", "no", "off"};

struct ToJson {
  json& out;
  std::string_view key;
  const KRVConfig& c;
  void operator()(std::int32_t KRVConfig::*m) const { out[std::string(key)] = static_cast<std::int64_t>(c.*m); }
  void operator()(double KRVConfig::*m) const {
    // JSON has no form for infinity or NaN, hence null.
    out[std::string(key)] = std::isfinite(c.*m) ? json(c.*m) : json(nullptr);
  }
  void operator()(bool KRVConfig::*m) const { out[std::string(key)] = c.*m; }
  void operator()(std::string KRVConfig::*m) const { out[std::string(key)] = c.*m; }
  void operator()(std::optional<std::string> KRVConfig::*m) const {
    out[std::string(key)] = (c.*m) ? json(*(c.*m)) : json(nullptr);
  }
};

// Accepts one optional sign and decimal digits only; "+-5" fails because the second sign is not a
// digit.
std::optional<std::int64_t> read_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate as a negative number so that the minimum is reachable.
  std::int64_t value = 0;
  for (char c : s) {
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With -922337203685477580 so
    // far, a next digit 8 reaches exactly the minimum and passes; a 9 makes the bound
    // -922337203685477579 and is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus is refused
    // rather than negated.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<double> read_number(std::string_view s) {
  // std::from_chars takes no leading plus, so it is removed here; the second check keeps "+-5"
  // from then being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end pointer must reach the end of the text, which refuses "30s"; from_chars also reads
  // "inf" and "nan", which the finite test refuses.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Reads the typed value of a key from the command-line text.
Result<json> read_value(SetKind kind, std::string_view key, std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  // Error messages quote the text as typed, before trimming.
  const std::string quoted = std::string(key) + ": '" + std::string(text) + "'";
  switch (kind) {
    case SetKind::Integer:
      if (auto n = read_integer(trimmed)) return json(*n);
      return Outcome::usage("Invalid integer value for " + quoted);
    case SetKind::Number:
      if (auto d = read_number(trimmed)) return json(*d);
      return Outcome::usage("Invalid numeric value for " + quoted);
    case SetKind::Flag: {
      const std::string word = ascii_lower(trimmed);
      if (is_one_of(word, kTrueWords)) return json(true);
      if (is_one_of(word, kFalseWords)) return json(false);
      return Outcome::usage("Invalid boolean value for " + quoted + " (expected true/false)");
    }
    case SetKind::TextOrNone:
      if (iequals_ascii(trimmed, "none")) return json(nullptr);
      return json(std::string(trimmed));
    case SetKind::LowerText:
      return json(ascii_lower(trimmed));
    case SetKind::Text:
      return json(std::string(trimmed));
  }
  return Outcome::usage("Unknown configuration key: '" + std::string(key) + "'");
}

}  // namespace

json config_to_json(const KRVConfig& config) {
  json out = json::object();
  for (const ConfigField& field : config_fields()) std::visit(ToJson{out, field.key, config}, field.member);
  return out;
}

Result<std::string> config_set(KRVConfig& config, std::string_view key, std::string_view value_text) {
  const SettableKey* settable = nullptr;
  for (const SettableKey& k : kSettableKeys) {
    if (k.key == key) settable = &k;
  }
  if (settable == nullptr) return Outcome::usage("Unknown configuration key: '" + std::string(key) + "'");
  // config.json cannot hold such a text, so it is refused before anything is read from it; the
  // message shows a lossy copy.
  if (!is_valid_utf8(value_text))
    return Outcome::usage("Invalid value for " + std::string(key) + ": '" + utf8_lossy(value_text) +
                          "' is not valid UTF-8");

  auto value = read_value(settable->kind, key, value_text);
  if (!value) return std::move(value).error();
  json object = config_to_json(config);
  object[std::string(key)] = *value;

  // The same type contract and validation as for a record loaded from config.json, so an invalid
  // value in another key also stops the change.
  auto updated = deserialize_config(object);
  if (!updated) return Outcome::usage(updated.error().text());
  if (Status s = validate_config(*updated); !s) return Outcome::usage(s.error().text());

  // Comes after validation, so a rejected value leaves the files alone, and before saving, which
  // would overwrite the user's text.
  if (Status kept = keep_config_before_replacing(); !kept) return std::move(kept).error();

  // Taken before the switch so that a failed save can put the old engine back.
  const std::string previous_engine = current_engine();
  if (Status s = set_engine(updated->engine); !s) return Outcome::usage(s.error().text());
  if (Status s = save_config(*updated); !s) {
    (void)set_engine(previous_engine);
    return Outcome::usage(s.error().text());
  }
  config = std::move(*updated);
  // Shows the value as read, before validation normalises it: "YES" for caffeinate reports True.
  return "Updated " + std::string(key) + " -> " + config_value_repr(*value);
}

}  // namespace korvel
