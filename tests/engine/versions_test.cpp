// Whether an answer is another version of the file: one rule for the heads of
// a running transfer and for the probe of a later run.
#include "engine/versions.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Feeds another_version a table of held validators, texts as sent and an answer's tag and date,
// expecting true when the answer belongs to another version. The later tests cover the tag
// comparison itself, meaning how quotes and the weak indicator are dropped and what counts as a
// strong tag, and then which tag an answer is matched against. Both follow one order: a held
// validator comes first, and the texts count where none is held.
TEST(AnotherVersion, Table) {
  using O = std::optional<std::string>;
  // The two dates lie one second apart, so the smallest step that the format can express already
  // has to make another version.
  const O lm = "Sun, 06 Nov 1994 08:49:37 GMT";
  const O later = "Sun, 06 Nov 1994 08:49:38 GMT";
  const Validators tagged{"\"v1\"", "h", lm};
  const Validators tag_only{"\"abc\"", "h", {}};
  const Validators dated{{}, {}, lm};
  // A version that gave no validator to hold: only its texts as sent.
  const Validators weak_texts{"W/\"v1\"", {}, lm};
  // With no date here, the tag has to settle the case on its own.
  const Validators strong_texts{"\"v1\"", {}, {}};
  // Rows are filled by position. The two Validators share a type, as do the two optional strings,
  // so a swapped pair still compiles and quietly tests something else.
  struct Case {
    const char* name;
    Validators held;
    Validators texts;
    O etag, last_modified;
    bool other;
  };
  // A strong match ends the question: "v1" against "v1" gives false despite the later date. A weak
  // match does not: W/"v1" against the held "v1" moves on to the dates, so the later date gives
  // true and the equal date false.
  const Case cases[] = {
      {"same strong tag, later date", tagged, {}, "\"v1\"", later, false},
      {"other strong tag, same date", tagged, {}, "\"v2\"", lm, true},
      {"tag trimmed before it is compared", tagged, {}, " \"v1\" ", {}, false},
      {"strong tag turned weak, another tag", tagged, {}, "W/\"v2\"", lm, true},
      {"strong tag turned weak, no date held", tag_only, {}, "W/\"def\"", {}, true},
      {"strong tag turned weak, same tag: the dates decide", tagged, {}, "W/\"v1\"", later, true},
      {"strong tag turned weak, same tag, same date", tagged, {}, "W/\"v1\"", lm, false},
      {"strong tag turned weak, same tag, no date", tag_only, {}, "W/\"abc\"", {}, false},
      {"strong tag turned weak, same tag, a date the held version lacked", tag_only, {}, "W/\"abc\"", later,
       false},
      {"same tag unquoted, same date", tagged, {}, "v1", lm, false},
      {"no tag on the answer: the dates decide", tagged, {}, {}, later, true},
      {"no tag on the answer, same date", tagged, {}, {}, lm, false},
      {"no tag and no date on the answer", tag_only, {}, {}, {}, false},
      {"no tag held: the dates decide", dated, {}, "\"v2\"", lm, false},
      {"other date", dated, {}, {}, later, true},
      {"same date in another form", dated, {}, {}, "Sunday, 06-Nov-94 08:49:37 GMT", false},
      {"unparsable dates compared as text", Validators{{}, {}, "soon"}, {}, {}, "later", true},
      {"no date on the answer", dated, {}, {}, {}, false},
      {"nothing held", Validators{}, {}, "\"v2\"", later, false},
      {"a held validator outranks a text", tag_only, weak_texts, "\"abc\"", later, false},
      {"weak text, another weak tag", {}, weak_texts, "W/\"v2\"", lm, true},
      {"weak text, the same tag strong", {}, weak_texts, "\"v1\"", lm, false},
      {"weak text, the same tag unquoted", {}, weak_texts, "v1", {}, false},
      {"weak text, same tag, another date", {}, weak_texts, "W/\"v1\"", later, true},
      {"strong text, the same tag weak", {}, strong_texts, "W/\"v1\"", {}, false},
      {"date text only, another date", {}, Validators{{}, {}, lm}, {}, later, true},
      {"date text only, no date on the answer", {}, Validators{{}, {}, lm}, "\"v2\"", {}, false},
  };
  for (const Case& c : cases) {
    // The rows share one expectation, so the name is what tells them apart in a failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(another_version(c.held, c.texts, c.etag, c.last_modified), c.other);
  }
}

TEST(EtagCore, QuotesAndWeakIndicatorAreForm) {
  EXPECT_EQ(etag_core(" \"abc\" "), "abc");
  EXPECT_EQ(etag_core("W/\"abc\""), "abc");
  EXPECT_EQ(etag_core("abc"), "abc");
  // Just the outer pair of quotes goes; the inner one stays.
  EXPECT_EQ(etag_core("\"a\"b\""), "a\"b");
  // A lone quote is no pair, so it is kept as the tag's own text.
  EXPECT_EQ(etag_core("\""), "\"");
  EXPECT_TRUE(same_etag("W/\"abc\"", "abc"));
  EXPECT_FALSE(same_etag("\"abc\"", "\"abd\""));
  EXPECT_FALSE(same_etag(std::nullopt, "abc"));
  EXPECT_TRUE(is_strong_tag("\"abc\""));
  EXPECT_FALSE(is_strong_tag("W/\"abc\""));
  EXPECT_FALSE(is_strong_tag("abc"));
  // A quote inside the quotes disqualifies a tag as strong, although etag_core still unwraps it.
  EXPECT_FALSE(is_strong_tag("\"a\"b\""));
  EXPECT_FALSE(is_strong_tag("\""));
}

TEST(NamesHeldTag, HeldValidatorFirstThenText) {
  const Validators held{"\"abc\"", "h", {}};
  const Validators texts{"W/\"xyz\"", {}, {}};
  EXPECT_TRUE(names_held_tag(held, texts, "W/\"abc\""));
  // The text's tag has this very core, yet the held "abc" hides it.
  EXPECT_FALSE(names_held_tag(held, texts, "\"xyz\""));
  EXPECT_TRUE(names_held_tag({}, texts, "xyz"));
  EXPECT_FALSE(names_held_tag({}, {}, "xyz"));
  EXPECT_FALSE(names_held_tag(held, texts, std::nullopt));
}

}  // namespace
}  // namespace korvel
