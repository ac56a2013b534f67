#include "cli/debug_form.h"

#include <array>
#include <charconv>
#include <cmath>

namespace korvel {

std::string debug_value(const std::string& v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string debug_value(bool v) { return v ? "true" : "false"; }

std::string debug_value(std::int64_t v) { return std::to_string(v); }

std::string debug_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

namespace {
constexpr std::array<std::string_view, 7> kAudioCodecNames{"Lossless", "Native", "Mp3", "Flac",
                                                           "Opus", "Wav", "Aac"};
constexpr std::array<std::string_view, 6> kVideoQualityNames{"Best", "K4", "P1440",
                                                             "P1080", "P720", "P480"};
constexpr std::array<std::string_view, 2> kEngineNames{"Aria2", "Inproc"};
constexpr std::array<std::string_view, 9> kTargetTypeNames{
    "Direct", "Stream", "Search", "Github", "Huggingface", "Ipsw", "Pypi", "Brew", "Torrent"};
}  // namespace

std::string debug_value(AudioCodec v) { return std::string(kAudioCodecNames[static_cast<int>(v)]); }
std::string debug_value(VideoQuality v) { return std::string(kVideoQualityNames[static_cast<int>(v)]); }
std::string debug_value(EngineChoice v) { return std::string(kEngineNames[static_cast<int>(v)]); }
std::string debug_value(TargetType v) { return std::string(kTargetTypeNames[static_cast<int>(v)]); }

}  // namespace korvel
