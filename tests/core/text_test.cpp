#include "core/text.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Text, TruncateCharsNeverSplitsACharacter) {
  EXPECT_EQ(truncate_chars("hello", 3), "hel");
  EXPECT_EQ(truncate_chars("hello", 5), "hello");
  EXPECT_EQ(truncate_chars("hello", 99), "hello");
  EXPECT_EQ(truncate_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(truncate_chars("\U0001F600\U0001F600x", 1), "\U0001F600");
  EXPECT_EQ(truncate_chars("abc", 0), "");
}

TEST(Text, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode("\u00a0 x y\u2003\n"), "x y");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("\xff "), "\xff");
}

TEST(Text, Utf8) {
  EXPECT_TRUE(is_valid_utf8("\u20ac\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\ufffdz");
  // Two texts that differ only in invalid bytes stay apart.
  EXPECT_EQ(utf8_bytes_shown("M\x81ller \xc3\xa9 \xc0\xaf"), "M\\x81ller \xc3\xa9 \\xc0\\xaf");
  EXPECT_EQ(utf8_length("\u20acab"), 3u);
}

}  // namespace
}  // namespace korvel
