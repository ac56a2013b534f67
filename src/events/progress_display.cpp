#include "events/progress_display.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/quoted_form.h"
#include "core/text.h"
#include "events/size_text.h"

namespace korvel {
namespace {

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
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// A float cut towards zero into a cell count; NaN and negatives give 0.
std::size_t cell_count(double x) {
  if (!(x > 0)) return 0;
  if (x >= 1e18) return static_cast<std::size_t>(1e18);
  return static_cast<std::size_t>(x);
}

std::string eta_text(const ProgressRecord& r, const Derived& d) {
  if (!d.known_total() || !(d.speed > 0)) return "--:--";
  const double remaining = std::max(static_cast<double>(d.total) - static_cast<double>(r.downloaded_bytes), 0.0);
  const std::int64_t secs = saturating_i64(remaining / d.speed);
  return fmt::format("{:02}:{:02}", secs / 60, secs % 60);
}

std::string speed_text(double speed) {
  if (speed >= 1048576.0) return fmt::format("{:.1f} MB/s", speed / 1048576.0);
  if (speed >= 1024.0) return fmt::format("{:.1f} KB/s", speed / 1024.0);
  return fmt::format("{:.0f} B/s", speed);
}

std::string size_text(const ProgressRecord& r, const Derived& d) {
  return format_size_pair(r.downloaded_bytes, d.total);
}

// A title or file name as drawn: masked, its control characters escaped (a
// name from a server may hold ESC or a line end), cut to `width`.
std::string shown_text(std::string_view text, const Redactor& redactor, std::size_t width) {
  return truncate_chars(control_escaped(scrub_text(redactor, text)), width);
}

std::string title_text(std::string_view title, const Redactor& redactor) {
  return shown_text(title, redactor, kTitleChars);
}

// Bar of `width` cells filled to `fraction` (clamped to 0..1).
std::string fraction_bar(double fraction, std::size_t width) {
  const double clamped = std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0);
  return render_bar(cell_count(static_cast<double>(width) * clamped), width);
}

// Four full cells at (now × 8) mod width, wrapping around the end.
std::string moving_bar(double now, std::size_t width) {
  if (width == 0) return {};
  const std::size_t start = cell_count(std::fmod(now * 8.0, static_cast<double>(width)));
  std::vector<bool> full(width, false);
  for (std::size_t i = 0; i < 4; ++i) full[(start + i) % width] = true;
  std::string bar;
  for (bool f : full) bar += f ? kFullCell : kEmptyCell;
  return bar;
}

// Mean of the numbers in a JSON array, when it holds any.
std::optional<double> mean_speed(const std::optional<JsonValue>& speeds) {
  if (!speeds || !speeds->is_array()) return std::nullopt;
  double sum = 0.0;
  std::size_t count = 0;
  for (const JsonValue& v : *speeds) {
    if (!v.is_number()) continue;
    sum += v.get<double>();
    ++count;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

std::string extras_text(const ProgressRecord& r) {
  std::vector<std::string> extras;
  if (r.connections && *r.connections >= 2) extras.push_back(fmt::format("{} conns", *r.connections));
  if (r.peer_count && *r.peer_count > 0) extras.push_back(fmt::format("{} peers", *r.peer_count));
  if (std::optional<double> mean = mean_speed(r.connection_speeds)) {
    extras.push_back(fmt::format("{}/conn", speed_text(*mean)));
  }
  if (extras.empty()) return {};
  return fmt::format("[{}]  ", fmt::join(extras, " | "));
}

// An integer member within the signed 64-bit range, else 0.
std::int64_t row_count(const JsonValue& element, std::string_view key) {
  if (!element.is_object()) return 0;
  const auto it = element.find(key);
  if (it == element.end()) return 0;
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
  const std::string bar =
      total >= 1 ? fraction_bar(percent / 100.0, layout.row_width) : render_bar(0, layout.row_width);
  const std::string sizes =
      total >= 1 ? fmt::format("{}/{}", format_bytes(static_cast<double>(downloaded)),
                               format_bytes(static_cast<double>(total)))
                 : format_bytes(static_cast<double>(downloaded));
  // Pad by characters, not bytes, so names with non-ASCII letters line up.
  std::string name = row_name(element, redactor);
  name.append(kRowNameChars - std::min(kRowNameChars, utf8_length(name)), ' ');
  return fmt::format("    {} [{}] {:5.1f}%  {}\n", name, bar, percent, sizes);
}

bool shows_state_tag(const std::optional<std::string>& state) {
  return state && !state->empty() && !iequals_ascii(*state, "none") &&
         !iequals_ascii(*state, "active");
}

}  // namespace

std::string render_bar(std::size_t filled, std::size_t width) {
  filled = std::min(filled, width);
  std::string bar;
  bar.reserve(width * kFullCell.size());
  for (std::size_t i = 0; i < filled; ++i) bar += kFullCell;
  for (std::size_t i = filled; i < width; ++i) bar += kEmptyCell;
  return bar;
}

std::string render_progress_line(const ProgressRecord& record, const Redactor& redactor) {
  const Derived d = derive(record);
  std::string line = fmt::format("  {}", title_text(record.title, redactor));
  line += "  ";
  line += d.known_total() ? fmt::format("{:5.1f}%", d.percent) : std::string(" ---.-%");
  line += "  " + size_text(record, d);
  line += "  " + speed_text(d.speed);
  line += "  ETA " + eta_text(record, d);
  if (record.connections && *record.connections >= 2) {
    line += fmt::format("  [{} conns]", *record.connections);
  }
  return line;
}

std::string render_progress_line(const ProgressRecord& record) {
  return render_progress_line(record, current_redactor());
}

std::string render_progress_table(const ProgressLayout& layout, const ProgressRecord& record,
                                  double now, const Redactor& redactor) {
  const Derived d = derive(record);
  std::string out = fmt::format("  {} [", title_text(record.title, redactor));
  out += d.known_total() ? fraction_bar(d.percent / 100.0, layout.header_width)
                         : moving_bar(now, layout.header_width);
  out += "] ";
  out += d.known_total() ? fmt::format("{:5.1f}%  ", d.percent) : std::string(" ---.-%  ");
  out += size_text(record, d) + "  " + speed_text(d.speed) + "  ETA " + eta_text(record, d) + "  ";
  out += extras_text(record);
  if (record.file_progress && record.file_progress->is_array() &&
      !record.file_progress->empty()) {
    out += '\n';
    std::size_t shown = 0;
    for (const JsonValue& element : *record.file_progress) {
      if (shown++ == kMaxFileRows) break;
      out += file_row(layout, element, redactor);
    }
  }
  if (shows_state_tag(record.watchdog_state)) out += fmt::format("[{}]", *record.watchdog_state);
  return out;
}

std::string render_progress_table(const ProgressLayout& layout, const ProgressRecord& record,
                                  double now) {
  return render_progress_table(layout, record, now, current_redactor());
}

}  // namespace korvel
