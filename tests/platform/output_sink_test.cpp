// StdoutPrinter's bytes on standard output, with and without progress redraw.
#include "platform/output_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvel {
namespace {

// What `writes` put on standard output, captured in a file.
template <typename F>
std::string stdout_of(F&& writes) {
  test::TempDir dir;
  const auto path = dir.path() / "stdout";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int saved = ::dup(STDOUT_FILENO);
  std::fflush(stdout);
  ::dup2(file, STDOUT_FILENO);
  writes();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  return test::read_file(path);
}

void write_run(StdoutPrinter& p) {
  p.write_line("target: x\n");
  p.write_progress("  a 10%\n");
  p.write_progress("  a 20%\n");
  p.write_line("watchdog: tier2 \xe2\x80\x94 why\n");
  p.write_progress("  a 30%\n");
  p.write_progress("  a 40%\n  row\n[throttled]\n");
  p.write_progress("  a 50%\n");
  p.finish();
}

TEST(StdoutPrinter, WithoutATerminalTheBytesAreTheTextsHandedIn) {
  const std::string out = stdout_of([] {
    StdoutPrinter p(false);
    write_run(p);
    p.write_line("result: ok\n");
  });
  EXPECT_EQ(out,
            "target: x\n  a 10%\n  a 20%\nwatchdog: tier2 \xe2\x80\x94 why\n  a 30%\n"
            "  a 40%\n  row\n[throttled]\n  a 50%\nresult: ok\n");
}

TEST(StdoutPrinter, OnATerminalProgressIsRedrawnInPlace) {
  const std::string out = stdout_of([] {
    StdoutPrinter p(true);
    write_run(p);
    p.finish();  // nothing more to end
    p.write_line("result: ok\n");
    p.write_progress("  b 1%\n");
  });  // the printer going away ends the last progress text
  EXPECT_EQ(out,
            "target: x\n"
            "  a 10%\r\x1b[K  a 20%\n"
            "watchdog: tier2 \xe2\x80\x94 why\n"
            "  a 30%\r\x1b[K  a 40%\n  row\n[throttled]"
            "\r\x1b[2A\x1b[J  a 50%\n"
            "result: ok\n"
            "  b 1%\n");
}

// A progress text wider than the terminal wraps: the redraw climbs the rows it
// took. Characters count one column each, the bar's cells included.
TEST(StdoutPrinter, RedrawClimbsTheRowsAWrappedProgressTextTook) {
  const std::string out = stdout_of([] {
    StdoutPrinter p(true, [] { return std::size_t{10}; });
    p.write_progress("0123456789\n");                          // exactly one row
    p.write_progress("\xe2\x96\x88\xe2\x96\x88" "345678901\n");  // 11 columns: two rows
    p.write_progress("short\n  row of 12345\n");               // one row, then two
    p.write_progress("end\n");
  });
  EXPECT_EQ(out,
            "0123456789"
            "\r\x1b[K\xe2\x96\x88\xe2\x96\x88" "345678901"
            "\r\x1b[1A\x1b[Jshort\n  row of 12345"
            "\r\x1b[2A\x1b[Jend\n");
}

}  // namespace
}  // namespace korvel
