// Records declared as data: the fields a writer walks, in declared order, with
// each absent optional left out or handed on as empty by its rule, and keys
// other than the member's name.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record_fields.h"

namespace korvel {
namespace {

#define KORVEL_TEST_SAMPLE_FIELDS(F)                                    \
  F(std::string, name, "x")                                             \
  F(std::optional<std::int64_t>, left_out, {}, omitted)                 \
  F(std::optional<std::int64_t>, as_null, {}, null)                     \
  F(std::optional<std::int64_t>, by_default, {})                        \
  F(std::optional<std::string>, stderr_text, {}, omitted.key("stderr")) \
  F(std::string, spaced, {}, key("Resolved URL"))
KORVEL_RECORD(SampleRecord, KORVEL_TEST_SAMPLE_FIELDS)
#undef KORVEL_TEST_SAMPLE_FIELDS

// "key=value" per field handed on; "key=null" for an empty optional.
std::vector<std::string> walked(const SampleRecord& r) {
  std::vector<std::string> seen;
  for_each_field(r, [&](std::string_view key, const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    std::string text;
    if constexpr (std::is_same_v<T, std::string>) {
      text = value;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      text = value ? *value : "null";
    } else {
      text = value ? std::to_string(*value) : "null";
    }
    seen.push_back(std::string(key) + "=" + text);
  });
  return seen;
}

TEST(RecordFields, AbsentValuesFollowEachFieldsRule) {
  EXPECT_EQ(walked(SampleRecord{}),
            (std::vector<std::string>{"name=x", "as_null=null", "by_default=null", "Resolved URL="}));
}

TEST(RecordFields, PresentValuesAreHandedOnInDeclaredOrderUnderTheirKeys) {
  const SampleRecord r{.name = "n", .left_out = 1, .as_null = 2, .by_default = 3,
                       .stderr_text = "boom", .spaced = "u"};
  EXPECT_EQ(walked(r), (std::vector<std::string>{"name=n", "left_out=1", "as_null=2",
                                                 "by_default=3", "stderr=boom", "Resolved URL=u"}));
}

}  // namespace
}  // namespace korvel
