/*
 * Looks up the header's value tables in both directions and gives typed defaults their text form.
 * The enum-to-name functions all go through value_of, which indexes a table by the enumerator's
 * number, and target_type_from_name casts a matched index back to the enum. Each enum and its
 * table must therefore list their entries in the same order.
 */
#include "cli/value_sets.h"

#include <charconv>
#include <cmath>

namespace korvel {

namespace {

// The enumerator's number is the index, so v must be a declared enumerator: VideoQuality::P1080 is
// 3 and picks "1080p".
template <class E, std::size_t N>
PossibleValue value_of(const std::array<PossibleValue, N>& set, E v) {
  return set[static_cast<std::size_t>(v)];
}

// Shortest round-trip form; whole numbers have no fraction part.
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, res.ptr);
  // to_chars may pick exponent notation for large whole numbers; spell them out.
  if (text.find('e') != std::string::npos && v == std::trunc(v) && std::fabs(v) < 1e21) {
    // 100000.0 first comes out as "1e+05" and is rewritten here as "100000". Below 1e21 the fixed
    // form has at most 21 digits and a sign, so it fits buf. 0.00001 keeps its exponent because it
    // is not whole.
    const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    text.assign(buf, fixed.ptr);
  }
  return text;
}

}  // namespace

PossibleValue audio_codec_values(AudioCodec v) { return value_of(kAudioCodecValues, v); }
PossibleValue video_quality_values(VideoQuality v) { return value_of(kVideoQualityValues, v); }
PossibleValue engine_values(EngineChoice v) { return value_of(kEngineValues, v); }
PossibleValue target_type_values(TargetType v) { return value_of(kTargetTypeValues, v); }

std::string_view to_text(AudioCodec v) { return audio_codec_values(v).name; }
std::string_view to_text(VideoQuality v) { return video_quality_values(v).name; }
std::string_view to_text(EngineChoice v) { return engine_values(v).name; }
std::string_view to_text(TargetType v) { return target_type_values(v).name; }

std::optional<TargetType> target_type_from_name(std::string_view name) {
  if (auto i = match_value(kTargetTypeValues, name)) return static_cast<TargetType>(*i);
  return std::nullopt;
}

std::optional<std::size_t> match_value(ValueSet set, std::string_view word) {
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i].name == word) return i;
  }
  return std::nullopt;
}

std::vector<std::string> value_names(ValueSet set) {
  std::vector<std::string> names;
  names.reserve(set.size());
  for (const auto& v : set) names.emplace_back(v.name);
  return names;
}

std::optional<std::string> default_text(const TypedDefault& d) {
  switch (d.form) {
    case TypedDefault::Form::None: return std::nullopt;
    case TypedDefault::Form::Literal: return std::string(d.literal);
    case TypedDefault::Form::True: return std::string("true");
    case TypedDefault::Form::Integer: return std::to_string(d.integer);
    case TypedDefault::Form::Float: return format_float(d.floating);
  }
  // Reached only when form holds no declared enumerator.
  return std::nullopt;
}

}  // namespace korvel
