#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/numbers.h"
#include "cli/value_sets.h"

namespace korvel {
namespace {

TEST(Numbers, Integers) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
    std::string_view error;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"+7", 7, ""},
      {"-5", -5, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1_000", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
      {"1.0", std::nullopt, "invalid digit found in string"},
      {"+-1", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    const auto r = parse_int64(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
}

TEST(Numbers, Floats) {
  const std::pair<std::string_view, double> good[] = {
      {"1e1", 10.0}, {"+2.5", 2.5},   {"-0.5", -0.5}, {"1.", 1.0},     {".5", 0.5},
      {"1E-2", 0.01}, {"1.e2", 100.0}, {"30", 30.0},  {"1e-400", 0.0}, {"4.9e-324", 4.9e-324},
  };
  for (const auto& [text, value] : good) {
    const auto r = parse_float64(text);
    ASSERT_TRUE(r.value) << text << ": " << r.error;
    EXPECT_EQ(*r.value, value) << text;
  }
  for (std::string_view inf : {"inf", "INF", "Infinity", "1e400", "+1e99999999999999999999"}) {
    const auto r = parse_float64(inf);
    ASSERT_TRUE(r.value) << inf;
    EXPECT_EQ(*r.value, std::numeric_limits<double>::infinity()) << inf;
  }
  EXPECT_EQ(*parse_float64("-infinity").value, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(*parse_float64("-1e400").value, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*parse_float64("NaN").value));
  EXPECT_TRUE(std::isnan(*parse_float64("-nan").value));
  for (std::string_view bad : {".", "e5", "1e", "1e+", " 1", "1 ", "1_0", "0x1p3", "infinit",
                               "nan(1)", "--1", "1..2", "١"}) {
    const auto r = parse_float64(bad);
    EXPECT_FALSE(r.value) << bad;
    EXPECT_EQ(r.error, "invalid float literal") << bad;
  }
  EXPECT_EQ(parse_float64("").error, "cannot parse float from empty string");
}

TEST(ValueSets, MatchExactlyInDeclarationOrder) {
  EXPECT_EQ(match_value(kVideoQualityValues, "4k"), 1u);
  EXPECT_EQ(match_value(kVideoQualityValues, "4K"), std::nullopt);
  EXPECT_EQ(match_value(kTargetTypeValues, "torrent"), 8u);
  EXPECT_EQ(match_value(kEngineValues, "aria2"), 0u);
  EXPECT_EQ(match_value(kAudioCodecValues, "Lossless"), std::nullopt);
  EXPECT_EQ(value_names(kEngineValues), (std::vector<std::string>{"aria2", "inproc"}));
  EXPECT_EQ(to_text(TargetType::Huggingface), "huggingface");
  EXPECT_EQ(target_type_from_name("brew"), TargetType::Brew);
  EXPECT_EQ(target_type_from_name("Brew"), std::nullopt);
  EXPECT_EQ(video_quality_values(VideoQuality::K4).help, "4K");
  EXPECT_EQ(audio_codec_values(AudioCodec::Aac).name, "aac");
}

}  // namespace
}  // namespace korvel
