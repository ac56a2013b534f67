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

TEST(QuotedForm, ControlEscapedKeepsATextOnOneLine) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"../x\nresult: success - forged.txt", "../x\\nresult: success - forged.txt"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string("a\0b\r\t\x7f", 6), "a\\x00b\\r\\t\\x7f"},
      {"\xc2\x9b" "31m", "\\u{9b}31m"},  // C1 control sequence introducer
      // Bidirectional controls reorder what follows them; separators break the line.
      {"invoice\xe2\x80\xaetxt.exe", "invoice\\u{202e}txt.exe"},  // right-to-left override
      {"a\xe2\x80\xaa" "b\xe2\x80\xac" "c", "a\\u{202a}b\\u{202c}c"},  // embedding, pop
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}"},  // isolates
      {"one\xe2\x80\xa8two\xe2\x80\xa9three", "one\\u{2028}two\\u{2029}three"},
      // The marks: left-to-right, right-to-left, Arabic letter.
      {"a\xe2\x80\x8e" "b\xe2\x80\x8f" "c\xd8\x9c" "d", "a\\u{200e}b\\u{200f}c\\u{61c}d"},
      // Their neighbours are printed as they are.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // Backslashes, non-ASCII names and invalid bytes stay as they are.
      {"a\\b caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xff", "a\\b caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(control_escaped(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace korvel
