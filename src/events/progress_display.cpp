/*
 * Both forms first reduce the record to a total, a percentage and a speed, then append their parts
 * to one string in display order, sharing the helpers for percentage, sizes, speed and ETA. A
 * missing total is carried as 0 and switches several parts at once: the percentage and ETA become
 * dashes, and the table's bar moves instead of filling. Nothing is kept between calls, so the
 * moving bar depends on the time the caller passes in. Floating-point values go through the
 * saturating helpers before they become integers.
 */
#include "events/progress_display.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/quoted_form.h"
#include "core/text.h"
#include "events/size_text.h"

namespace korvel {
namespace {

// Each cell is one character but three bytes in UTF-8, so widths are counted in cells and
// multiplied by the cell's size where bytes matter.
constexpr std::string_view kFullCell = "\u2588";
constexpr std::string_view kEmptyCell = "\u2591";
constexpr std::size_t kTitleChars = 32;
constexpr std::size_t kRowNameChars = 28;
constexpr std::size_t kMaxFileRows = 6;

// Values both forms derive from the record.
struct Derived {
  std::int64_t total = 0;  // 0: no known total
  double percent = 0.0;
  double speed = 0.0;
  bool known_total() const { return total > 0; }
};

Derived derive(const ProgressRecord& r) {
  Derived d;
  // An absent, zero or negative total stays 0, which keeps the division below from ever seeing a
  // zero divisor. The percentage is not clamped: 150 bytes of 100 gives 150.0, and only the bar is
  // limited to its width.
  if (r.total_bytes && *r.total_bytes >= 1) d.total = *r.total_bytes;
  if (d.known_total()) {
    d.percent = static_cast<double>(r.downloaded_bytes) * 100.0 / static_cast<double>(d.total);
  }
  d.speed = r.speed_bps.value_or(0.0);
  return d;
}

// A float cut towards zero into the signed 64-bit range; NaN gives 0.
std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  // The literal rounds to 2^63 as a double, one above the largest signed value, so >= must catch
  // it: casting an out-of-range double is undefined behaviour.
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// A float cut towards zero into a cell count; NaN and negatives give 0.
std::size_t cell_count(double x) {
  // The negated comparison also catches NaN, which x <= 0 would let through to the cast.
  if (!(x > 0)) return 0;
  if (x >= 1e18) return static_cast<std::size_t>(1e18);
  return static_cast<std::size_t>(x);
}

void append_eta(std::string& out, const ProgressRecord& r, const Derived& d) {
  if (!d.known_total() || !(d.speed > 0)) {
    out += "--:--";
    return;
  }
  // More bytes than the total would give a negative time; the floor of 0 shows 00:00 instead.
  const double remaining = std::max(static_cast<double>(d.total) - static_cast<double>(r.downloaded_bytes), 0.0);
  const std::int64_t secs = saturating_i64(remaining / d.speed);
  // Minutes are not carried into hours: 3725 seconds is written as 62:05.
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}", secs / 60, secs % 60);
}

void append_speed(std::string& out, double speed) {
  if (speed >= 1048576.0) {
    append_fixed(out, speed / 1048576.0, 1);
    out += " MB/s";
  } else if (speed >= 1024.0) {
    append_fixed(out, speed / 1024.0, 1);
    out += " KB/s";
  } else {
    append_fixed(out, speed, 0);
    out += " B/s";
  }
}

// The percentage; the table's form ends in two blanks.
void append_percent(std::string& out, const Derived& d, bool table) {
  if (d.known_total()) {
    append_fixed(out, d.percent, 1, 5);
    out += table ? "%  " : "%";
  } else {
    out += table ? " ---.-%  " : " ---.-%";
  }
}

// "sizes  speed  ETA mm:ss", which both forms show after the percentage.
void append_rates(std::string& out, const ProgressRecord& r, const Derived& d) {
  append_size_pair(out, r.downloaded_bytes, d.total);
  out += "  ";
  append_speed(out, d.speed);
  out += "  ETA ";
  append_eta(out, r, d);
}

// `n` copies of one cell.
void append_cells(std::string& out, std::string_view cell, std::size_t n) {
  const std::size_t at = out.size();
  // The string grows once and the cells are copied into place, cell i at byte offset i *
  // cell.size() from the old end.
  out.resize(at + n * cell.size());
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out.data() + at + i * cell.size(), cell.data(), cell.size());
}

// `filled` full cells (at most `width`) followed by empty cells.
void append_bar(std::string& out, std::size_t filled, std::size_t width) {
  // Without this limit, width - filled would wrap around to a huge unsigned count. With 20 filled
  // and a width of 16, the bar is 16 full cells and no empty ones.
  filled = std::min(filled, width);
  append_cells(out, kFullCell, filled);
  append_cells(out, kEmptyCell, width - filled);
}

// A title or file name as drawn: masked, its control characters escaped (a
// name from a server may hold ESC or a line end), cut to `width`.
std::string shown_text(std::string_view text, const Redactor& redactor, std::size_t width) {
  // The order matters. Escaping or cutting first could alter or split a secret so that the masking
  // no longer finds it, and cutting last makes the added escape characters count towards the
  // width.
  return truncate_chars(control_escaped(scrub_text(redactor, text)), width);
}

std::string title_text(std::string_view title, const Redactor& redactor) {
  return shown_text(title, redactor, kTitleChars);
}

// Bar of `width` cells filled to `fraction` (clamped to 0..1).
void append_fraction_bar(std::string& out, double fraction, std::size_t width) {
  const double clamped = std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0);
  // The count is cut, not rounded: 0.99 of 16 cells is 15.84 and fills 15, so the last cell fills
  // only at the full fraction.
  append_bar(out, cell_count(static_cast<double>(width) * clamped), width);
}

// Four full cells at (now × 8) mod width, wrapping around the end.
void append_moving_bar(std::string& out, double now, std::size_t width) {
  // A zero width would make the % below divide by zero.
  if (width == 0) return;
  // With 24 cells, a time of 2.75 gives 22, so cells 22, 23, 0 and 1 are full. The bar advances
  // eight cells a second and passes a 24-cell width in three seconds.
  const std::size_t start = cell_count(std::fmod(now * 8.0, static_cast<double>(width)));
  std::vector<bool> full(width, false);
  for (std::size_t i = 0; i < 4; ++i) full[(start + i) % width] = true;
  for (bool f : full) out += f ? kFullCell : kEmptyCell;
}

// Mean of the numbers in a JSON array, when it holds any.
std::optional<double> mean_speed(const std::optional<JsonValue>& speeds) {
  if (!speeds || !speeds->is_array()) return std::nullopt;
  double sum = 0.0;
  std::size_t count = 0;
  for (const JsonValue& v : *speeds) {
    // Other elements are left out of the count as well as the sum: 100, null and 300 have a mean
    // of 200.
    if (!v.is_number()) continue;
    sum += v.get<double>();
    ++count;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

// "[n conns | n peers | speed/conn]  ", with the parts the record has.
void append_extras(std::string& out, const ProgressRecord& r) {
  const std::size_t start = out.size();
  // Comparing with the starting size tells whether a part has been written yet, so any part can be
  // the first. Three connections and five peers give "[3 conns | 5 peers]  "; with no parts, not
  // even the brackets appear.
  const auto next_part = [&] { out += out.size() == start ? "[" : " | "; };
  if (r.connections && *r.connections >= 2) {
    next_part();
    fmt::format_to(std::back_inserter(out), "{} conns", *r.connections);
  }
  if (r.peer_count && *r.peer_count > 0) {
    next_part();
    fmt::format_to(std::back_inserter(out), "{} peers", *r.peer_count);
  }
  // This tests for presence, not size: a mean of 0 is still shown.
  if (std::optional<double> mean = mean_speed(r.connection_speeds)) {
    next_part();
    std::string speed;
    append_speed(speed, *mean);
    fmt::format_to(std::back_inserter(out), "{}/conn", speed);
  }
  if (out.size() != start) out += "]  ";
}

// An integer member within the signed 64-bit range, else 0.
std::int64_t row_count(const JsonValue& element, std::string_view key) {
  if (!element.is_object()) return 0;
  const auto it = element.find(key);
  if (it == element.end()) return 0;
  // is_number_integer is also true for unsigned values, so they are excluded here and get their
  // own range check below. Floats match neither branch and count as 0.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
  }
  return 0;
}

std::string row_name(const JsonValue& element, const Redactor& redactor) {
  std::string name = "file";
  if (element.is_object()) {
    const auto it = element.find("name");
    if (it != element.end()) {
      // A name that is not a string is shown as its JSON text, so 42 becomes "42". The replace
      // handler keeps dump from throwing on invalid UTF-8.
      name = it->is_string()
                 ? it->get<std::string>()
                 : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return shown_text(name, redactor, kRowNameChars);
}

std::string file_row(const ProgressLayout& layout, const JsonValue& element,
                     const Redactor& redactor) {
  const std::int64_t downloaded = row_count(element, "downloaded");
  const std::int64_t total = row_count(element, "total");
  const double percent =
      total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0.0;
  std::string bar;
  if (total >= 1) {
    append_fraction_bar(bar, percent / 100.0, layout.row_width);
  } else {
    append_bar(bar, 0, layout.row_width);
  }
  std::string sizes = format_bytes(static_cast<double>(downloaded));
  if (total >= 1) {
    sizes += '/';
    append_bytes(sizes, static_cast<double>(total));
  }
  // Pad by characters, not bytes, so names with non-ASCII letters line up.
  std::string name = row_name(element, redactor);
  // The min keeps the unsigned subtraction from wrapping. A four-letter name with one accented
  // letter is five bytes long but still gets 24 blanks.
  name.append(kRowNameChars - std::min(kRowNameChars, utf8_length(name)), ' ');
  return fmt::format("    {} [{}] {:5.1f}%  {}\n", name, bar, percent, sizes);
}

bool shows_state_tag(const std::optional<std::string>& state) {
  return state && !state->empty() && !iequals_ascii(*state, "none") &&
         !iequals_ascii(*state, "active");
}

}  // namespace

std::string render_bar(std::size_t filled, std::size_t width) {
  std::string bar;
  append_bar(bar, filled, width);
  return bar;
}

std::string render_progress_line(const ProgressRecord& record, const Redactor& redactor) {
  const Derived d = derive(record);
  std::string line = fmt::format("  {}", title_text(record.title, redactor));
  line += "  ";
  append_percent(line, d, false);
  line += "  ";
  append_rates(line, record, d);
  // Peers and speed per connection appear only in the table, through append_extras.
  if (record.connections && *record.connections >= 2) {
    fmt::format_to(std::back_inserter(line), "  [{} conns]", *record.connections);
  }
  return line;
}

std::string render_progress_line(const ProgressRecord& record) {
  return render_progress_line(record, current_redactor());
}

std::string render_progress_table(const ProgressLayout& layout, const ProgressRecord& record,
                                  double now, const Redactor& redactor) {
  const Derived d = derive(record);
  std::string out;
  out.reserve(128 + layout.header_width * kFullCell.size());  // the usual line in one block
  fmt::format_to(std::back_inserter(out), "  {} [", title_text(record.title, redactor));
  if (d.known_total()) {
    append_fraction_bar(out, d.percent / 100.0, layout.header_width);
  } else {
    append_moving_bar(out, now, layout.header_width);
  }
  out += "] ";
  append_percent(out, d, true);
  append_rates(out, record, d);
  out += "  ";
  append_extras(out, record);
  if (record.file_progress && record.file_progress->is_array() &&
      !record.file_progress->empty()) {
    out += '\n';
    std::size_t shown = 0;
    for (const JsonValue& element : *record.file_progress) {
      // The counter is compared before it is raised, so the seventh element ends the loop after
      // six rows. An element that is not an object still takes a row, named "file" with zero
      // sizes.
      if (shown++ == kMaxFileRows) break;
      out += file_row(layout, element, redactor);
    }
  }
  // Each file row ends in a line feed, so the tag stands on its own line after rows and otherwise
  // continues the header line.
  if (shows_state_tag(record.watchdog_state)) out += fmt::format("[{}]", *record.watchdog_state);
  return out;
}

std::string render_progress_table(const ProgressLayout& layout, const ProgressRecord& record,
                                  double now) {
  return render_progress_table(layout, record, now, current_redactor());
}

}  // namespace korvel
