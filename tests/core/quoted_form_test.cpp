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

}  // namespace
}  // namespace korvel
