#include "core/filename.h"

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

TEST(SanitizeFilename, KeepsTwoHundredCharacters) {
  EXPECT_EQ(sanitize_filename(std::string(300, 'x')), std::string(200, 'x'));
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\u00e9";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\u00e9";
  EXPECT_EQ(sanitize_filename(wide), expected);
  // The cut is not applied again after the device-name prefix.
  const std::string device = "nul." + std::string(300, 'a');
  EXPECT_EQ(sanitize_filename(device), "_" + device.substr(0, 200));
}

// A name the server chose never names a hidden file.
TEST(ServerChosenFilename, Table) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {".bashrc", "bashrc"},      {"..profile", "profile"}, {". .ssh", "ssh"},
      {"...", "download"},        {"a.iso", "a.iso"},       {"../.bashrc", "_.bashrc"},
      {".con.txt", "_con.txt"},   {"notes.", "notes."},
  };
  for (const auto& c : cases) EXPECT_EQ(server_chosen_filename(c.input), c.expected) << c.input;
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
