#include "core/filename.h"
#include "core/own_names.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(SanitizeFilename, Table) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"a<b>:c", "a_b__c"},
      {"   ", "download"},
      {"...", "download"},
      {"", "download"},
      {" . . ", "download"},
      {"con.txt", "_con.txt"},
      {"LPT9", "_LPT9"},
      {"Aux", "_Aux"},
      {"com1.tar.gz", "_com1.tar.gz"},
      {"COM10.log", "COM10.log"},
      {"COM0", "COM0"},
      {"console", "console"},
      {".hidden.", ".hidden."},
      {". nul .txt", ". nul .txt"},
      {". nul.txt", "_. nul.txt"},
      {"a/b\\c|d?e*f\"g", "a_b_c_d_e_f_g"},
      {std::string("x\0y", 3), "x_y"},
      {"tab\there", "tab\there"},
      {"\u2003 title \u00a0", "title"},
      {"caf\u00e9.mp3", "caf\u00e9.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.input), c.expected) << c.input;
}

// Names are cut to 210 bytes, so that a number " (n)", ".krv.json" and a
// temporary's name after it still fit the 255 bytes of a file name; the cut
// falls between characters and keeps the extension.
TEST(SanitizeFilename, FitsTheByteLimitKeepingTheExtension) {
  std::string cjk84;  // 84 three-byte characters and ".pdf": 256 bytes
  for (int i = 0; i < 84; ++i) cjk84 += "\u6587";
  std::string cjk68;  // 204 bytes: the most that leaves room for ".pdf"
  for (int i = 0; i < 68; ++i) cjk68 += "\u6587";
  std::string e105;  // 210 bytes of two-byte characters
  for (int i = 0; i < 105; ++i) e105 += "\u00e9";
  const struct {
    std::string input, expected;
  } cases[] = {
      {std::string(300, 'x'), std::string(210, 'x')},
      {std::string(210, 'x'), std::string(210, 'x')},
      {std::string(300, 'x') + ".pdf", std::string(206, 'x') + ".pdf"},
      {std::string(300, 'x') + ".tar.gz", std::string(203, 'x') + ".tar.gz"},
      {cjk84 + ".pdf", cjk68 + ".pdf"},
      {"x" + e105, "x" + e105.substr(0, 208)},  // 211 bytes: the last character does not fit whole
      {"y" + e105 + ".iso", "y" + e105.substr(0, 204) + ".iso"},
      // An "extension" longer than half the limit is cut as any text.
      {"a." + std::string(300, 'b'), "a." + std::string(208, 'b')},
      // The device-name prefix counts too.
      {"nul." + std::string(300, 'a'), "_nul." + std::string(205, 'a')},
  };
  for (const auto& c : cases) {
    const std::string got = sanitize_filename(c.input);
    EXPECT_EQ(got, c.expected) << c.input;
    EXPECT_LE(got.size(), 210u);
  }
}

// A name the server chose never names a hidden file, however the dots are
// spelled apart: every Unicode blank, a tab or a run of dots between them is
// trimmed and the dot it uncovers taken off. A character that is no blank (a
// dot-like letter, a combining mark, a zero-width space) stays, and the
// name then starts with it, not with a dot.
TEST(ServerChosenFilename, Table) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {".bashrc", "bashrc"},      {"..profile", "profile"}, {". .ssh", "ssh"},
      {"...", "download"},        {"a.iso", "a.iso"},       {"../.bashrc", "_.bashrc"},
      {".con.txt", "_con.txt"},   {"notes.", "notes."},
      {".\u00a0.bash_profile", "bash_profile"},
      {".\u3000.curlrc", "curlrc"},
      {".\u2000.netrc", "netrc"},
      {"..\t.bashrc", "bashrc"},
      {"\t.\n.\r.\v.\f.bashrc", "bashrc"},
      {".\u0085.\u1680.\u2001.\u2002.\u2003.\u2004.\u2005.\u2006.\u2007.\u2008.\u2009.\u200a.profile",
       "profile"},
      {".\u2028.\u2029.\u202f.\u205f.\u3000. . .login", "login"},
      {" . \u00a0 . \u3000 .", "download"},
      {".\u2024.bashrc", "\u2024.bashrc"},      // one dot leader
      {".\uff0e.bashrc", "\uff0e.bashrc"},      // fullwidth full stop
      {".\u3002.bashrc", "\u3002.bashrc"},      // ideographic full stop
      {".\ufe52.bashrc", "\ufe52.bashrc"},      // small full stop
      {".\u0301.bashrc", "\u0301.bashrc"},      // combining acute accent
      {".\u0307.bashrc", "\u0307.bashrc"},      // combining dot above
      {".\u200b.bashrc", "\u200b.bashrc"},      // zero-width space
      {".\ufeff.bashrc", "\ufeff.bashrc"},      // zero-width no-break space
      {".\xa0.bashrc", "\xa0.bashrc"},          // a Latin-1 byte, not UTF-8
      {"./.bashrc", "_.bashrc"},
      {".:.bashrc", "_.bashrc"},
  };
  for (const auto& c : cases) {
    const std::string got = server_chosen_filename(c.input);
    EXPECT_EQ(got, c.expected) << c.input;
    EXPECT_FALSE(got.starts_with('.')) << c.input;
  }
}

// The cut of a long name never leaves a dot in front, and the name fits.
TEST(ServerChosenFilename, LongNamesFitWithoutALeadingDot) {
  const std::string name = ". ." + std::string(300, 'b') + ".pdf";
  const std::string got = server_chosen_filename(name);
  EXPECT_EQ(got, std::string(206, 'b') + ".pdf");
}

// A name from outside never takes a form korvel gives meaning to: its own
// part and state files, the temporaries it writes beside a file, the fresh
// names it moves a file through, its media and install temporaries. The dot
// that opens such a mark becomes "_", after every other step, whatever the
// letter case; other dots, and names that merely look alike, stay.
TEST(SanitizeFilename, KorvelsOwnFormsAreNeverTaken) {
  const struct {
    std::string input, sanitized, server_chosen;
  } cases[] = {
      {"a.iso.krv.part", "a.iso_krv.part", "a.iso_krv.part"},
      {"a.iso.krv.json", "a.iso_krv.json", "a.iso_krv.json"},
      {"report.pdf.KRV.Part", "report.pdf_KRV.Part", "report.pdf_KRV.Part"},
      {"c.iso.krv.json.tmp-99998-abcdefabcdef", "c.iso_krv.json_tmp-99998-abcdefabcdef",
       "c.iso_krv.json_tmp-99998-abcdefabcdef"},
      {"config.json.tmp-4194305-x", "config.json_tmp-4194305-x", "config.json_tmp-4194305-x"},
      {"c.iso.TMP-1-", "c.iso_TMP-1-", "c.iso_TMP-1-"},
      {"a.iso.krv-0123456789ab", "a.iso_krv-0123456789ab", "a.iso_krv-0123456789ab"},
      {".tool.krv-install-12-x", ".tool_krv-install-12-x", "tool_krv-install-12-x"},
      {".krv_raw_x.webm", "_krv_raw_x.webm", "krv_raw_x.webm"},
      {".krv.part", "_krv.part", "krv.part"},
      {"a.krv.part.krv.part", "a_krv.part_krv.part", "a_krv.part_krv.part"},
      {"a..krv.part", "a._krv.part", "a._krv.part"},
      {"x.krv.partial", "x_krv.partial", "x_krv.partial"},
      {"con.krv.json", "_con_krv.json", "_con_krv.json"},
      {" a.iso.krv.part ", "a.iso_krv.part", "a.iso_krv.part"},
      {"a.iso.krv:part", "a.iso_krv_part", "a.iso_krv_part"},  // ":" is made "_" first
      // Alike, but no mark of korvel's.
      {"a.krv", "a.krv", "a.krv"},
      {"a.krvx.part", "a.krvx.part", "a.krvx.part"},
      {"notes.tmp-x", "notes.tmp-x", "notes.tmp-x"},
      {"notes.tmp", "notes.tmp", "notes.tmp"},
      {"a.part", "a.part", "a.part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sanitize_filename(c.input), c.sanitized);
    EXPECT_EQ(server_chosen_filename(c.input), c.server_chosen);
    EXPECT_FALSE(holds_korvel_form(sanitize_filename(c.input)));
  }
  // A long name is cut to fit first, and what the cut leaves is judged.
  EXPECT_EQ(sanitize_filename(std::string(300, 'x') + ".krv.part"), std::string(205, 'x') + ".part");
  EXPECT_EQ(sanitize_filename("a.krv.json." + std::string(300, 'b')), "a_krv.json." + std::string(199, 'b'));
}

TEST(NumberedFilename, Table) {
  const struct {
    std::string name;
    unsigned n;
    std::string expected;
  } cases[] = {
      {"a.iso", 1, "a (1).iso"},          {"README", 3, "README (3)"},
      {"a.tar.gz", 2, "a (2).tar.gz"},    {"a.TAR.xz", 1, "a (1).TAR.xz"},
      {"a.b.c", 1, "a.b (1).c"},          {"tar.gz", 1, "tar (1).gz"},
      {"notes (1).txt", 1, "notes (1) (1).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_filename(c.name, c.n), c.expected) << c.name;
}

}  // namespace
}  // namespace korvel
