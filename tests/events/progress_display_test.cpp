// The progress line and table, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>

#include "core/env_lookup.h"
#include "events/progress_display.h"
#include "events/secret_registry.h"
#include "events/no_secrets.h"

namespace korvel {
namespace {

using nlohmann::json;

// A bar cell takes three bytes in UTF-8, so the std::string constructor that repeats one char
// cannot build it. The count is in cells: 24 of them make 72 bytes.
std::string full(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\u2588";
  return s;
}
std::string empty(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\u2591";
  return s;
}

// The first number is the width of the main bar, the second that of the bars in the file rows. The
// expected halves follow from them: 12 + 12 cells above, 8 + 8 below.
const ProgressLayout kLayout{24, 16};

// Shared starting record: half of the bytes are done and the rest takes one second at this speed.
// Tests copy it and change single fields, so new values here change several expected lines.
ProgressRecord half_done() {
  return ProgressRecord{.title = "abc", .downloaded_bytes = 1048576, .total_bytes = 2097152,
                        .speed_bps = 1048576, .connections = 4};
}

// The filled count is limited to the width, so 30 cells in a bar of 24 fill it and do not overrun.
// A width of 0 gives an empty string.
TEST(ProgressDisplay, RenderBar) {
  EXPECT_EQ(render_bar(30, 24), full(24));
  EXPECT_EQ(render_bar(0, 24), empty(24));
  EXPECT_EQ(render_bar(3, 5), full(3) + empty(2));
  EXPECT_EQ(render_bar(3, 0), "");
}

TEST(ProgressDisplay, LineForms) {
  EXPECT_EQ(render_progress_line(half_done(), no_secrets()),
            "  abc   50.0%  1.0 MB / 2.0 MB  1.0 MB/s  ETA 00:01  [4 conns]");

  // A total of 0 means unknown: the percentage and the ETA turn into dashes even though the speed
  // is known, and only the loaded size is shown. A single connection gets no bracket; the next
  // case shows one for two.
  const ProgressRecord unknown{.title = "t", .downloaded_bytes = 2048, .total_bytes = 0,
                               .speed_bps = 512, .connections = 1};
  EXPECT_EQ(render_progress_line(unknown, no_secrets()), "  t   ---.-%  2.0 KB  512 B/s  ETA --:--");

  // With no speed there is nothing to divide the remaining bytes by, so the ETA is dashes although
  // the total is known.
  const ProgressRecord stalled{.title = "t", .downloaded_bytes = 0, .total_bytes = 100,
                               .speed_bps = 0, .connections = 2};
  EXPECT_EQ(render_progress_line(stalled, no_secrets()),
            "  t    0.0%  0 B / 100.0 B  0 B/s  ETA --:--  [2 conns]");

  // 7200 seconds remaining: minutes are not capped at two digits.
  const ProgressRecord slow{.title = "t", .downloaded_bytes = 0, .total_bytes = 7200,
                            .speed_bps = 1};
  EXPECT_EQ(render_progress_line(slow, no_secrets()),
            "  t    0.0%  0 B / 7.0 KB  1 B/s  ETA 120:00");

  // The percentage is not capped: 300 of 200 bytes reads 150.0%. The speed is left unset and
  // prints as 0 B/s.
  const ProgressRecord over{.title = "t", .downloaded_bytes = 300, .total_bytes = 200};
  EXPECT_EQ(render_progress_line(over, no_secrets()),
            "  t  150.0%  300.0 B / 200.0 B  0 B/s  ETA --:--");
}

TEST(ProgressDisplay, TitleIsCutTo32Characters) {
  // 40 characters in all, of which the first 32 remain, with no mark for the cut.
  ProgressRecord r{.title = std::string(35, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9",
                   .downloaded_bytes = 0};
  const std::string cut = std::string(32, 'x');
  EXPECT_EQ(render_progress_line(r, no_secrets()), "  " + cut + "   ---.-%  0 B  0 B/s  ETA --:--");
  // 36 is two spaces, 32 title characters and " [", all single bytes, so substr stops just before
  // the first bar cell and splits none.
  EXPECT_EQ(render_progress_table(kLayout, r, 0, no_secrets()).substr(0, 36), "  " + cut + " [");
}

TEST(ProgressDisplay, TableWithKnownTotal) {
  EXPECT_EQ(render_progress_table(kLayout, half_done(), 0, no_secrets()),
            "  abc [" + full(12) + empty(12) +
                "]  50.0%  1.0 MB / 2.0 MB  1.0 MB/s  ETA 00:01  [4 conns]  ");
  ProgressRecord over = half_done();
  // 4194304 of 2097152 bytes: the bar stops at 24 cells while the number goes on to 200.0%. As the
  // speed is known, the ETA reads 00:00 and not dashes.
  over.downloaded_bytes = 4194304;
  EXPECT_EQ(render_progress_table(kLayout, over, 0, no_secrets()),
            "  abc [" + full(24) + "] 200.0%  4.0 MB / 2.0 MB  1.0 MB/s  ETA 00:00  [4 conns]  ");
}

TEST(ProgressDisplay, TableMovingBlockWithoutTotal) {
  const ProgressRecord r{.title = "t", .downloaded_bytes = 0};
  const std::string tail = "]  ---.-%  0 B  0 B/s  ETA --:--  ";
  EXPECT_EQ(render_progress_table(kLayout, r, 0, no_secrets()),
            "  t [" + full(4) + empty(20) + tail);
  // The block is four cells long and wraps around the end. At 2.9 it starts in the last cell, 23,
  // and continues in cells 0 to 2.
  EXPECT_EQ(render_progress_table(kLayout, r, 2.9, no_secrets()),
            "  t [" + full(3) + empty(20) + full(1) + tail);
  // A bar of width 0 has no cell for the block to move through; the brackets stay, with nothing
  // between them.
  EXPECT_EQ(render_progress_table(ProgressLayout{0, 16}, r, 2.9, no_secrets()),
            "  t [" + tail);
}

TEST(ProgressDisplay, TableExtrasRowsAndStateTag) {
  // Eight entries go in and six rows come out, so the last two "more" entries are dropped. The
  // entry that is not an object still takes a row, under the name "file".
  json files = json::array();
  files.push_back({{"name", "a.bin"}, {"downloaded", 512}, {"total", 1024}});
  files.push_back(42);  // not an object
  // The name is cut to the 28 characters of the name column. The fractional count shows as 0 B,
  // and the text total counts as no total.
  files.push_back({{"name", std::string(40, 'n')}, {"downloaded", 2.5}, {"total", "x"}});
  files.push_back({{"name", 7}, {"downloaded", 10}, {"total", 5}});
  for (int i = 0; i < 4; ++i) files.push_back({{"name", "more"}});
  ProgressRecord r = half_done();
  r.peer_count = 3;
  // The mean covers the numbers only: (1024 + 2048) / 2 = 1536, shown as 1.5 KB/s/conn. Counting
  // "x" as a zero would give 1.0 KB.
  r.connection_speeds = json::array({1024, 2048, "x"});
  r.file_progress = files;
  r.watchdog_state = "throttled";

  const std::string pad23(23, ' ');
  std::string expected = "  abc [" + full(12) + empty(12) +
                         "]  50.0%  1.0 MB / 2.0 MB  1.0 MB/s  ETA 00:01  "
                         "[4 conns | 3 peers | 1.5 KB/s/conn]  \n";
  expected += "    a.bin" + pad23 + " [" + full(8) + empty(8) + "]  50.0%  512.0 B/1.0 KB\n";
  expected += "    file" + std::string(24, ' ') + " [" + empty(16) + "]   0.0%  0 B\n";
  expected += "    " + std::string(28, 'n') + " [" + empty(16) + "]   0.0%  0 B\n";
  expected += "    7" + std::string(27, ' ') + " [" + full(16) + "] 200.0%  10.0 B/5.0 B\n";
  for (int i = 0; i < 2; ++i) {
    expected += "    more" + std::string(24, ' ') + " [" + empty(16) + "]   0.0%  0 B\n";
  }
  // Each file row ends its own line, so the tag stands on a line by itself. Without file rows it
  // follows the two closing spaces of the main line, as the next test shows.
  expected += "[throttled]";
  EXPECT_EQ(render_progress_table(kLayout, r, 0, no_secrets()), expected);
}

TEST(ProgressDisplay, StateTagOnlyForRealStates) {
  ProgressRecord r{.title = "t", .downloaded_bytes = 0, .total_bytes = 10};
  // Rendered before any state is set, so the quiet states are checked to add nothing at all, not
  // even a space.
  const std::string base = render_progress_table(kLayout, r, 0, no_secrets());
  for (const char* quiet : {"Active", "NONE", ""}) {
    r.watchdog_state = quiet;
    EXPECT_EQ(render_progress_table(kLayout, r, 0, no_secrets()), base) << quiet;
  }
  r.watchdog_state = "throttled";
  EXPECT_EQ(render_progress_table(kLayout, r, 0, no_secrets()), base + "[throttled]");
}

// A title or file name from a server (a release asset's name) may hold ESC
// and line ends: drawn escaped, the line stays one line and steers nothing.
TEST(ProgressDisplay, ControlCharactersInTitlesAndNamesAreShownEscaped) {
  ProgressRecord r{.title = "t\x1b[2J\nx\r.zip", .downloaded_bytes = 0};
  EXPECT_EQ(render_progress_line(r, no_secrets()), "  t\\x1b[2J\\nx\\r.zip   ---.-%  0 B  0 B/s  ETA --:--");
  r.total_bytes = 10;
  r.file_progress = json::array({{{"name", "a\x07\x1b]0;b"}, {"downloaded", 0}, {"total", 10}}});
  const std::string table = render_progress_table(kLayout, r, 0, no_secrets());
  // The blank after "b" belongs to the padding of the name column, which follows the escaped name.
  EXPECT_NE(table.find("    a\\x07\\x1b]0;b "), std::string::npos) << table;
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  EXPECT_EQ(table.find('\x07'), std::string::npos) << table;
  EXPECT_EQ(table.find('\r'), std::string::npos) << table;
  // One line feed ends the main line and one ends the single file row; a raw one from the title
  // would make three.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table;
}

TEST(ProgressDisplay, SecretsInTitlesAreMaskedBeforeCutting) {
  // The secret stays registered after this test. The other tests here pass no_secrets() and do not
  // see it; the call below passes no redactor and so has to find it in the registry.
  register_secret("tok-abcdef");
  const ProgressRecord r{.title = "f?tok-abcdef", .downloaded_bytes = 0};
  EXPECT_EQ(render_progress_line(r), "  f?***REDACTED***   ---.-%  0 B  0 B/s  ETA --:--");
}

}  // namespace
}  // namespace korvel
