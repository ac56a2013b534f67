// The fixed value sets of the command line (--audio-codec, -Q/--quality, --engine,
// --type) and the typed defaults of options, with the rule that turns a typed
// default into the text the option parser receives.
//
// A value set matches a typed word exactly, byte for byte (letter case matters),
// against its names in declaration order; that order is also the order of every
// "choose from" list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One value of a value set: what the user types and its documentation.
struct PossibleValue {
  std::string_view name;
  std::string_view help;
};

using ValueSet = std::span<const PossibleValue>;

enum class AudioCodec : std::uint8_t { Lossless, Native, Mp3, Flac, Opus, Wav, Aac };
enum class VideoQuality : std::uint8_t { Best, K4, P1440, P1080, P720, P480 };
enum class EngineChoice : std::uint8_t { Aria2, Inproc };
enum class TargetType : std::uint8_t {
  Direct, Stream, Search, Github, Huggingface, Ipsw, Pypi, Brew, Torrent
};

inline constexpr std::array<PossibleValue, 7> kAudioCodecValues{{
    {"lossless", "CoreAudio lossless mastering"},
    {"native", "Preserve the original stream without re-encoding"},
    {"mp3", "MP3 export"},
    {"flac", "FLAC export"},
    {"opus", "Opus export"},
    {"wav", "Uncompressed WAV export"},
    {"aac", "AAC export"},
}};

inline constexpr std::array<PossibleValue, 6> kVideoQualityValues{{
    {"best", "Best available resolution"},
    {"4k", "4K"},
    {"1440p", "1440p"},
    {"1080p", "1080p"},
    {"720p", "720p"},
    {"480p", "480p"},
}};

inline constexpr std::array<PossibleValue, 2> kEngineValues{{
    {"aria2", "Legacy aria2 JSON-RPC fallback backend"},
    {"inproc", "Default in-process transfer backend"},
}};

inline constexpr std::array<PossibleValue, 9> kTargetTypeValues{{
    {"direct", "Direct HTTP(S) download"},
    {"stream", "Streaming media target"},
    {"search", "Search query target"},
    {"github", "GitHub release/repository target"},
    {"huggingface", "Hugging Face target"},
    {"ipsw", "Apple IPSW target"},
    {"pypi", "PyPI package target"},
    {"brew", "Homebrew target"},
    {"torrent", "Torrent/magnet target"},
}};

// The possible value of each enumeration value: its name and help text.
PossibleValue audio_codec_values(AudioCodec v);
PossibleValue video_quality_values(VideoQuality v);
PossibleValue engine_values(EngineChoice v);
PossibleValue target_type_values(TargetType v);

// The name of a value, as typed on the command line.
std::string_view to_text(AudioCodec v);
std::string_view to_text(VideoQuality v);
std::string_view to_text(EngineChoice v);
std::string_view to_text(TargetType v);

// The TargetType whose name is exactly `name`, if any.
std::optional<TargetType> target_type_from_name(std::string_view name);

// Index of the first value whose name equals `word` exactly.
std::optional<std::size_t> match_value(ValueSet set, std::string_view word);
// The names of all values in declaration order (the list of valid values).
std::vector<std::string> value_names(ValueSet set);

// A default as the option table declares it: none, a literal text, or a typed
// constant that is turned into text.
struct TypedDefault {
  enum class Form : std::uint8_t { None, Literal, True, Integer, Float };
  Form form = Form::None;
  std::string_view literal;
  std::int64_t integer = 0;
  double floating = 0.0;

  static constexpr TypedDefault none() { return {}; }
  static constexpr TypedDefault text(std::string_view t) { return {Form::Literal, t, 0, 0.0}; }
  static constexpr TypedDefault yes() { return {Form::True, {}, 0, 0.0}; }
  static constexpr TypedDefault int64(std::int64_t v) { return {Form::Integer, {}, v, 0.0}; }
  static constexpr TypedDefault float64(double v) { return {Form::Float, {}, 0, v}; }
};

// The text of a default: literals unchanged, true as "true", integers in decimal,
// floats in shortest form with whole numbers written without a fraction ("30").
// Absent for Form::None.
std::optional<std::string> default_text(const TypedDefault& d);

}  // namespace korvel
