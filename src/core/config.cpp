/*
 * Reads the configuration record from JSON, checks and normalises it, and formats values for
 * messages. deserialize_config starts from the defaults and checks only JSON types and integer
 * range, using the kFields table to tie each key to a member of KRVConfig. validate_config is a
 * separate step that enforces the value rules and rewrites the record in place, for example by
 * lower-casing names, clamping numbers and clearing optional texts. Both stop at the first error
 * and return it as a usage outcome.
 */
#include "core/config.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/config_json_text.h"
#include "core/float_digits.h"
#include "core/paths.h"
#include "core/quoted_form.h"
#include "core/rate.h"
#include "core/text.h"

namespace korvel {

namespace {

using json = nlohmann::json;

// Each row pairs a JSON key with a pointer to the member it fills; the member's type selects the
// reader in read_field. A key without a row is ignored when a configuration is read.
const std::array<ConfigField, kConfigKeyCount> kFields = {{
    {"schema_version", &KRVConfig::schema_version},
    {"connections", &KRVConfig::connections},
    {"output_dir", &KRVConfig::output_dir},
    {"audio_codec", &KRVConfig::audio_codec},
    {"video_quality", &KRVConfig::video_quality},
    {"auto_extract", &KRVConfig::auto_extract},
    {"auto_adb_push", &KRVConfig::auto_adb_push},
    {"bin_dir", &KRVConfig::bin_dir},
    {"adb_music_dir", &KRVConfig::adb_music_dir},
    {"adb_download_dir", &KRVConfig::adb_download_dir},
    {"max_download_limit", &KRVConfig::max_download_limit},
    {"history_limit", &KRVConfig::history_limit},
    {"anti_throttle", &KRVConfig::anti_throttle},
    {"anti_throttle_grace", &KRVConfig::anti_throttle_grace},
    {"watchdog", &KRVConfig::watchdog},
    {"ytdlp_player_client", &KRVConfig::ytdlp_player_client},
    {"caffeinate", &KRVConfig::caffeinate},
    {"net_watch", &KRVConfig::net_watch},
    {"stall_timeout", &KRVConfig::stall_timeout},
    {"require_ac", &KRVConfig::require_ac},
    {"pause_on_low_power", &KRVConfig::pause_on_low_power},
    {"isp", &KRVConfig::isp},
    {"doh_endpoint", &KRVConfig::doh_endpoint},
    {"engine", &KRVConfig::engine},
}};

// The lists of allowed names are in lower case because values are folded before the comparison,
// and error messages print them in this order.
constexpr std::array<std::string_view, 7> kAudioCodecs = {"aac",    "flac", "lossless", "mp3",
                                                          "native", "opus", "wav"};
constexpr std::array<std::string_view, 6> kVideoQualities = {"1080p", "1440p", "480p",
                                                             "4k",    "720p",  "best"};
constexpr std::array<std::string_view, 3> kWatchdogModes = {"off", "v1", "v2"};
constexpr std::array<std::string_view, 2> kEngines = {"aria2", "inproc"};
// Words that mean "no value" for an optional text. They are compared after trimming and
// lower-casing, so the empty entry also covers a text of blanks only.
constexpr std::array<std::string_view, 5> kLimitNullWords = {"", "0", "off", "none", "null"};
constexpr std::array<std::string_view, 6> kFloorNullWords = {"", "0", "off", "none", "null", "false"};
constexpr std::array<std::string_view, 4> kPlayerClientNullWords = {"", "default", "none", "null"};

// Builds the bracketed list shown in messages, such as ['off', 'v1', 'v2'].
template <std::size_t N>
std::string list_text(const std::array<std::string_view, N>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "'" + std::string(words[i]) + "'";
  }
  return out + "]";
}

Outcome invalid_type(const json& value, std::string_view expected) {
  return Outcome::usage("invalid type: " + describe_json_value(value) + ", expected " +
                        std::string(expected));
}

Result<std::int32_t> read_i32(const json& v) {
  // The unsigned case must come first: is_number_integer is also true for unsigned values, and one
  // above the int64 range would not survive the signed read below. 2147483647 is accepted and
  // 2147483648 is refused.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return Outcome::usage("invalid value: integer `" + std::to_string(n) + "`, expected i32");
    return static_cast<std::int32_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      return Outcome::usage("invalid value: integer `" + std::to_string(n) + "`, expected i32");
    return static_cast<std::int32_t>(n);
  }
  // Floating-point numbers end here too, so 3.0 is refused even though it is whole.
  return invalid_type(v, "i32");
}

// Reads one present key into the record.
Status read_field(const ConfigField& field, const json& v, KRVConfig& out) {
  // The variant's alternative picks the overload, so a new member type in ConfigField needs its
  // own overload here. An overload writes to the record only after the type check has passed.
  struct Reader {
    const json& v;
    KRVConfig& out;
    Status operator()(std::int32_t KRVConfig::*m) const {
      auto n = read_i32(v);
      if (!n) return std::move(n).error();
      out.*m = *n;
      return {};
    }
    Status operator()(double KRVConfig::*m) const {
      // Integers are accepted as well, so 30 and 30.0 give the same value.
      if (!v.is_number()) return invalid_type(v, "f64");
      out.*m = v.get<double>();
      return {};
    }
    Status operator()(bool KRVConfig::*m) const {
      // There is no conversion from numbers or texts: 1 and "true" are both refused.
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      out.*m = v.get<bool>();
      return {};
    }
    Status operator()(std::string KRVConfig::*m) const {
      if (!v.is_string()) return invalid_type(v, "a string");
      out.*m = v.get<std::string>();
      return {};
    }
    Status operator()(std::optional<std::string> KRVConfig::*m) const {
      // An explicit null clears the member, which differs from a missing key, where the default
      // stays.
      if (v.is_null()) {
        out.*m = std::nullopt;
        return {};
      }
      if (!v.is_string()) return invalid_type(v, "a string");
      out.*m = v.get<std::string>();
      return {};
    }
  };
  return std::visit(Reader{v, out}, field.member);
}

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

// Lower-cases a name that must be one of `allowed` (no trimming).
template <std::size_t N>
Status fold_choice(std::string& value, std::string_view key,
                   const std::array<std::string_view, N>& allowed) {
  // Folding uses a copy, so on failure the value is unchanged and the message can quote it as
  // written. " flac" fails because of its leading blank, while "FLAC" becomes "flac".
  const std::string folded = ascii_lower(value);
  if (!is_one_of(folded, allowed)) {
    return Outcome::usage(fmt::format("{} must be one of {}, got '{}'", key, list_text(allowed), value));
  }
  value = folded;
  return {};
}

// An optional rate text: a nulling word removes it, otherwise it must parse.
template <std::size_t N>
Status check_rate(std::optional<std::string>& value, const std::array<std::string_view, N>& nulls) {
  if (!value) return {};
  // " OFF " is trimmed and lowered to "off", which clears the value. This test must precede the
  // parse, since the nulling words are not meant to be read as rates.
  if (is_one_of(ascii_lower(trim_unicode(*value)), nulls)) {
    value.reset();
    return {};
  }
  // The parsed rate serves only as a check; the record keeps the text as it was written.
  auto rate = parse_rate_str(*value);
  if (!rate) return std::move(rate).error();
  return {};
}

Status check_counts(KRVConfig& c) {
  if (c.schema_version < 1)
    return Outcome::usage(fmt::format("schema_version must be a positive integer, got {}", c.schema_version));
  if (c.connections < 1)
    return Outcome::usage(fmt::format("connections must be >= 1, got {}", c.connections));
  // Too many connections are reduced silently, 40 to 16, whereas 0 or less is an error.
  if (c.connections > 16) c.connections = 16;
  return {};
}

Status check_names_and_paths(KRVConfig& c) {
  if (blank(c.output_dir)) return Outcome::usage("output_dir must be a non-empty string");
  if (Status s = fold_choice(c.audio_codec, "audio_codec", kAudioCodecs); !s) return s;
  if (Status s = fold_choice(c.video_quality, "video_quality", kVideoQualities); !s) return s;
  // Holds pointers to the members, so the three paths are checked in this order without being
  // copied. They are not trimmed or otherwise changed.
  const std::array<std::pair<std::string_view, const std::string*>, 3> paths = {{
      {"bin_dir", &c.bin_dir}, {"adb_music_dir", &c.adb_music_dir}, {"adb_download_dir", &c.adb_download_dir}}};
  for (const auto& [key, value] : paths) {
    if (blank(*value)) return Outcome::usage(fmt::format("{} must be a non-empty path string", key));
  }
  return {};
}

Status check_rates_and_limits(KRVConfig& c) {
  if (Status s = check_rate(c.max_download_limit, kLimitNullWords); !s) return s;
  if (c.history_limit < 1)
    return Outcome::usage(fmt::format("history_limit must be a positive integer, got {}", c.history_limit));
  if (Status s = check_rate(c.anti_throttle, kFloorNullWords); !s) return s;
  if (c.anti_throttle_grace < 0)
    return Outcome::usage(fmt::format("anti_throttle_grace cannot be negative, got {}", c.anti_throttle_grace));
  // A negative grace has already been refused, so this raises 0, 1 and 2 to the minimum of 3.
  if (c.anti_throttle_grace < 3) c.anti_throttle_grace = 3;
  if (Status s = fold_choice(c.watchdog, "watchdog", kWatchdogModes); !s) return s;
  // An unset client is left alone, and "default" or a blank text is turned into unset. Other texts
  // stay as written, including blanks around them.
  if (c.ytdlp_player_client &&
      is_one_of(ascii_lower(trim_unicode(*c.ytdlp_player_client)), kPlayerClientNullWords))
    c.ytdlp_player_client.reset();
  // Zero is allowed here, unlike for history_limit, which must be at least 1.
  if (c.stall_timeout < 0)
    return Outcome::usage("stall_timeout cannot be negative, got " + message_number_text(c.stall_timeout));
  return {};
}

Status check_network(KRVConfig& c) {
  if (blank(c.isp)) return Outcome::usage("isp must be a non-empty string");
  // The trimmed text is stored with its letter case unchanged; effective_isp deals with the
  // spelling of "auto".
  c.isp = std::string(trim_unicode(c.isp));
  if (c.doh_endpoint) {
    const std::string url(trim_unicode(*c.doh_endpoint));
    // Only an absent value means "no endpoint"; a blank text is an error and is not turned into
    // null.
    if (url.empty()) return Outcome::usage("doh_endpoint must be a URL string or null");
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return Outcome::usage("doh_endpoint must be an http/https URL, got '" + url + "'");
    c.doh_endpoint = url;
  }
  // fold_choice does not trim, so this field is handled separately: " Aria2 " is accepted and
  // stored as "aria2". The message still quotes the original text.
  const std::string engine = ascii_lower(trim_unicode(c.engine));
  if (!is_one_of(engine, kEngines))
    return Outcome::usage(fmt::format("engine must be one of {}, got '{}'", list_text(kEngines), c.engine));
  c.engine = engine;
  return {};
}

}  // namespace

const std::array<ConfigField, kConfigKeyCount>& config_fields() { return kFields; }

KRVConfig default_config() {
  KRVConfig c;
  // This default comes from a function call at run time; the others are whatever KRVConfig's own
  // initialisation provides.
  c.bin_dir = default_bin_dir();
  return c;
}

// Supplies the "found" half of type errors: the number 5 in place of a text gives "invalid type:
// integer `5`, expected a string". Arrays and objects are named by kind only, without their
// contents.
std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return "floating point `" + message_number_text(value.get<double>()) + "`";
    case json::value_t::string:
      return "string " + quoted_control_form(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unknown";
  }
}

Result<KRVConfig> deserialize_config(const json& value) {
  if (!value.is_object()) return invalid_type(value, "struct KRVConfig");
  // Starting from the defaults lets a partial object work: keys that are missing keep their
  // default value.
  KRVConfig out = default_config();
  // An unknown key matches no row and is skipped without an error. The first value of the wrong
  // type ends the read, and the partly filled record is discarded.
  for (const auto& [key, v] : value.items()) {
    for (const ConfigField& field : kFields) {
      if (field.key != key) continue;
      if (Status s = read_field(field, v, out); !s) return std::move(s).error();
    }
  }
  return out;
}

// The order of the groups decides which of several errors is reported. Changes made before a
// failure remain: with 40 connections and a blank isp, the call fails but connections is already
// 16, so a caller that needs the original values must keep a copy.
Status validate_config(KRVConfig& config) {
  if (Status s = check_counts(config); !s) return s;
  if (Status s = check_names_and_paths(config); !s) return s;
  if (Status s = check_rates_and_limits(config); !s) return s;
  return check_network(config);
}

std::string effective_isp(const KRVConfig& config) {
  const std::string trimmed(trim_unicode(config.isp));
  // "AUTO" and " Auto " both yield "auto"; other names are only trimmed and keep their letter
  // case.
  return iequals_ascii(trimmed, "auto") ? std::string("auto") : trimmed;
}

// Texts are returned bare, without quotes, so the text "None" and a null look the same in the
// result. Integers, arrays and objects fall through to their compact JSON form.
std::string config_value_repr(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "None";
    case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // JSON has no notation for infinity or NaN, so these are shown as null.
      return std::isfinite(d) ? config_json_number_text(d) : "null";
    }
    default: return value.dump();
  }
}

std::string message_number_text(double value) { return plain_decimal_text(value); }

}  // namespace korvel
