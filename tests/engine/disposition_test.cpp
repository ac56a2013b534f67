#include "engine/disposition.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace korvel {
namespace {

TEST(FilenameFromDisposition, EngineProbeRules) {
  const std::string url = "https://h.example/files/annual%20report.zip?x=1#f";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", "r\u00e9sum\u00e9.pdf"},
      {"attachment; filename*=UTF-8'en'x.pdf; filename=\"y.pdf\"", "y.pdf"},
      {"attachment; filename*=UTF-8''", ""},
      {"attachment; FILENAME=\"up.txt\"", "annual report.zip"},
      {"attachment; filename=\"a%20b.txt\"", "a%20b.txt"},
      {"attachment; filename=\"\"", "annual report.zip"},
      {"attachment; filename*=UTF-8''%FF%zz.bin", "\ufffd%zz.bin"},
      {std::nullopt, "annual report.zip"},
  };
  for (const auto& [disposition, want] : cases)
    EXPECT_EQ(filename_from_disposition(disposition, url), want) << disposition.value_or("<none>");
  EXPECT_EQ(filename_from_disposition(std::nullopt, "https://h.example/"), "download");
  EXPECT_EQ(filename_from_disposition(std::nullopt, "https://h.example/dir/"), "download");
}

TEST(ContentDispositionFilename, UrlProbeRules) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> name;
  } cases[] = {
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "naïve file.txt"},
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''fancy.txt", "fancy.txt"},
      {"attachment; filename*=UTF-8'en'report.pdf", "report.pdf"},
      {"attachment; filename*=\"UTF-8''quoted.bin\"", std::nullopt},  // no '' after the quote: not starred
      {"attachment; filename*=''\"q u.bin\"", "q u.bin"},
      {"attachment; filename=\"dir/sub/name.bin\"", "name.bin"},
      {"attachment; filename=\"dir/\"", std::nullopt},
      {"attachment; FILENAME=Data.CSV", "Data.CSV"},
      {"attachment; filename='single.txt'", "single.txt"},
      {"attachment; filename=a%2Fb.txt", "b.txt"},
      {"attachment; filename=\"a:b?.txt\"", "a_b_.txt"},
      {"attachment; filename=\"con.txt\"", "_con.txt"},
      {"attachment; filename=\"\"", std::nullopt},  // names nothing: the URL's name is used
      {"attachment; filename=''", std::nullopt},
      {"attachment; filename=\"\"; filename*=UTF-8''star.bin", "star.bin"},
      {"attachment; filename=\"a.iso.krv.part\"", "a.iso_krv.part"},
      {"attachment", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_disposition_filename(c.value), c.name) << c.value.value_or("<none>");
  }
}

// One header, two readings: the engine matches the parameter names exactly and
// keeps the name as sent; the URL probe matches any case and makes it safe.
TEST(DispositionRules, DifferOnPurpose) {
  const std::string url = "https://h.example/fallback.bin";
  const std::optional<std::string> upper = "attachment; FILENAME=up.txt";
  EXPECT_EQ(filename_from_disposition(upper, url), "fallback.bin");
  EXPECT_EQ(content_disposition_filename(upper), "up.txt");
  const std::optional<std::string> unsafe = "attachment; filename=\"a:b?.txt\"";
  EXPECT_EQ(filename_from_disposition(unsafe, url), "a:b?.txt");
  EXPECT_EQ(content_disposition_filename(unsafe), "a_b_.txt");
  EXPECT_EQ(content_disposition_filename(std::nullopt), std::nullopt);
  EXPECT_EQ(filename_from_disposition(std::nullopt, url), "fallback.bin");
}

}  // namespace
}  // namespace korvel
