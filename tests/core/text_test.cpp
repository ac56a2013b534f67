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

// Only A-Z and a-z pair up: bytes 0x20 apart that are no letters stay
// different, and so do the bytes of non-ASCII text.
TEST(Text, IequalsAsciiFoldsOnlyLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"etag", "etags", false},
      {"@[\\]^", "`{|}~", false},
      {"caf\xc3\xa9", "caf\xc3\x89", false},
      {"\xc9", "\xe9", false},
      {"x-1", "x-2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(starts_with_ascii_ci("Multipart/ByteRanges; boundary=x", "multipart/byteranges"));
  EXPECT_FALSE(starts_with_ascii_ci("multipart", "multipart/byteranges"));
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
