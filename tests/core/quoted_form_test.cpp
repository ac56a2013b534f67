#include "core/quoted_form.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

TEST(QuotedForm, EscapesLikeTheMessagesShowThem) {
  EXPECT_EQ(quoted_form("plain"), "\"plain\"");
  EXPECT_EQ(quoted_form("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_form(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(quoted_form("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quoted_form("e\xcc\x81"), "\"e\\u{301}\"");          // combining acute accent
  EXPECT_EQ(quoted_form("caf\xc3\xa9 \xe2\x82\xac"), "\"caf\xc3\xa9 \xe2\x82\xac\"");  // printable kept
  EXPECT_EQ(quoted_form("\xe2\x80\x8b"), "\"\\u{200b}\"");        // zero-width space
  EXPECT_EQ(quoted_form("\xff"), "\"\\u{fffd}\"");
}

TEST(QuotedForm, ControlFormEscapesOnlyControlCharacters) {
  EXPECT_EQ(quoted_control_form("a\"b\\c/"), "\"a\\\"b\\\\c/\"");
  EXPECT_EQ(quoted_control_form(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(quoted_control_form("\x01\x1b\x7f"), "\"\\u{1}\\u{1b}\\u{7f}\"");
  EXPECT_EQ(quoted_control_form("\xc2\x80\xc2\x9f"), "\"\\u{80}\\u{9f}\"");  // C1 controls
  EXPECT_EQ(quoted_control_form("\xff"), "\"\\u{fffd}\"");
  // Where the two forms part: these are shown escaped by quoted_form only.
  for (const std::string text : {"\xc2\xa0", "e\xcc\x81", "\xe2\x80\x8b", "\xef\xbb\xbf"}) {
    EXPECT_EQ(quoted_control_form(text), "\"" + text + "\"") << text;
    EXPECT_NE(quoted_form(text), "\"" + text + "\"") << text;
  }
}

}  // namespace
}  // namespace korvel
