// The console drawing of a running transfer, built from a progress record: a
// one-line form and a table form (a header line with a bar, up to six file
// rows and a watchdog state tag). Pure functions of the record, the layout and
// the time; they print nothing and cannot fail. The title and file names are
// masked like every other output text before they are cut to width.
#pragma once

#include <cstddef>
#include <string>

#include "events/event_record.h"
#include "events/redaction.h"

namespace korvel {

struct ProgressLayout {
  std::size_t header_width = 24;  // cells of the header bar
  std::size_t row_width = 16;     // cells of a file row's bar
};

// `filled` full cells (at most `width`) followed by empty cells.
std::string render_bar(std::size_t filled, std::size_t width);

// "  title  percent  sizes  speed  ETA mm:ss  [n conns]".
std::string render_progress_line(const ProgressRecord& record, const Redactor& redactor);
std::string render_progress_line(const ProgressRecord& record);

// The table: header line, file rows and state tag, without a final line end.
// `now` is the wall clock in Unix seconds (it moves the bar of a transfer
// without a known total).
std::string render_progress_table(const ProgressLayout& layout, const ProgressRecord& record,
                                  double now, const Redactor& redactor);
std::string render_progress_table(const ProgressLayout& layout, const ProgressRecord& record,
                                  double now);

}  // namespace korvel
