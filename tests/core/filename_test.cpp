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
      {"c.iso.krv.json.tmp-99998-abcdefabcdef", "c.iso.krv.json_tmp-99998-abcdefabcdef",
       "c.iso.krv.json_tmp-99998-abcdefabcdef"},
      {"config.json.tmp-4194305-x", "config.json_tmp-4194305-x", "config.json_tmp-4194305-x"},
      {"c.iso.TMP-1-", "c.iso_TMP-1-", "c.iso_TMP-1-"},
      {"a.iso.krv-1a2b-abc123", "a.iso_krv-1a2b-abc123", "a.iso_krv-1a2b-abc123"},
      {"f.bin.krv.json.KRV-1A-ABCDEF", "f.bin.krv.json_KRV-1A-ABCDEF", "f.bin.krv.json_KRV-1A-ABCDEF"},
      {".tool.krv-install-12-x", ".tool_krv-install-12-x", "tool.krv-install-12-x"},
      {".krv_raw_x.webm", "_krv_raw_x.webm", "krv_raw_x.webm"},
      {".krv.part", "_krv.part", "krv.part"},
      {"a.krv.part.krv.part", "a.krv.part_krv.part", "a.krv.part_krv.part"},
      {"a..krv.part", "a._krv.part", "a._krv.part"},
      {"con.krv.json", "_con_krv.json", "_con_krv.json"},
      {" a.iso.krv.part ", "a.iso_krv.part", "a.iso_krv.part"},
      {"a.iso.krv:part", "a.iso.krv_part", "a.iso.krv_part"},  // ":" is made "_" first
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
  EXPECT_EQ(sanitize_filename("a.b.krv.json." + std::string(300, 'b')), "a.b.krv.json." + std::string(197, 'b'));
}

// The rule changes exactly the names of korvel's forms, by their grammar:
// every form korvel makes or acts on, whatever the letter case, and none of
// the names that only share a piece of one (a dated backup, a name with
// ".krv" in it, a temporary's mark without its process number).
TEST(OwnNames, ExactlyKorvelsFormsAreChanged) {
  const std::pair<std::string, std::string> changed[] = {
      {"big.bin.krv.part", "big.bin_krv.part"},
      {"big.bin.krv.json", "big.bin_krv.json"},
      {"x.krv.part", "x_krv.part"},
      {"f.bin.krv.json.tmp-123-abcdefabcdef", "f.bin.krv.json_tmp-123-abcdefabcdef"},
      {"f.bin.krv.json.krv-1f-abcdef", "f.bin.krv.json_krv-1f-abcdef"},
      {"f.bin.krv-0-Ab12Zz", "f.bin_krv-0-Ab12Zz"},
      {".krv_raw_notes.txt", "_krv_raw_notes.txt"},
      {".KRV_RAW_notes.txt", "_KRV_RAW_notes.txt"},
      {".krv-extract-4242-7.tmp", "_krv-extract-4242-7.tmp"},
      {".rg.krv-install-99-aaaaaaaaaaaa", ".rg_krv-install-99-aaaaaaaaaaaa"},
      {".config_12_3_abcdefabcdef.tmp", "_config_12_3_abcdefabcdef.tmp"},
      {"history.db.keep-12-abcdefabcdef-wal", "history.db_keep-12-abcdefabcdef-wal"},
  };
  for (const auto& [name, disowned] : changed) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(holds_korvel_form(name));
    EXPECT_EQ(disown_korvel_forms(name), disowned);
    EXPECT_FALSE(holds_korvel_form(disowned));
  }
  const std::string kept[] = {
      "backup.tmp-2024.tar", "backup.tmp-2024", "x.tmp-abc-1", "notes.tmp-", ".tmp-1-x",
      "a.krv",               "x.krv.partial",   "a.krv.part.bak", "m.iso.krv-0123456789ab",
      "a.krv-1g-abcdef",     "a.krv-1a-abcde",  "a.krv-1a-abcdefg", "a.krv-12345678901234567-abcdef",
      "krv_raw_x",           "tool.krv-install-12-x", ".krv-extract-1-2.bin", ".config_x_1",
      "config.json",         "history.db",      "my.history.db.keep-1-x", "a.krv-",
  };
  for (const std::string& name : kept) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(holds_korvel_form(name));
    EXPECT_EQ(disown_korvel_forms(name), name);
    EXPECT_EQ(sanitize_filename(name), name);
  }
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
