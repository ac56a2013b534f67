/*
 * Carries the entries of a JSON history file into the database once, with a row in schema_meta as
 * the memory of having done so. import_history_json looks at that mark first, then tests the file
 * in steps of rising cost: its kind, its size, its encoding, the counts of ValueCounter, and last
 * the built document. A file turned down at one of these steps still gets the mark through the
 * marked lambda, with a note if it was to be moved aside. The rule functions turn a field of
 * whatever JSON type into a column value, so an odd entry is converted or given a fallback instead
 * of ending the import.
 */
#include "store/legacy_import.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/outside_json.h"
#include "core/text.h"
#include "platform/file_ops.h"
#include "store/download_history.h"
#include "store/set_aside.h"

namespace korvel {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

DbStatus write_mark(Connection& conn) {
  return drop_value(
      conn.execute("INSERT OR REPLACE INTO schema_meta (key, value) VALUES ('json_migrated', '1')"));
}

// A missing row and a value other than "1" both mean not imported yet; a database error is passed
// on and not taken for either.
DbResult<bool> already_imported(Connection& conn) {
  auto stmt = conn.prepare("SELECT value FROM schema_meta WHERE key = 'json_migrated'");
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!row.value()) return false;
  auto value = stmt->get_text_at(0);
  if (!value) return std::move(value).error();
  return value.value() == "1";
}

// Counts the file's JSON values on one pass without building them, and stops
// at the first bound passed; a text that is no JSON just ends the count.
class ValueCounter final : public nlohmann::json_sax<json> {
 public:
  // Why the text is past a bound; none within them.
  static std::optional<std::string> past_bounds(std::string_view text) {
    ValueCounter counter;
    (void)json::sax_parse(text, &counter);
    // sax_parse returns false for a passed bound and for bad syntax alike, so its result is
    // dropped and past_ alone tells them apart: bad syntax leaves it empty.
    return std::move(counter.past_);
  }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  // Keys are not counted, just the values behind them.
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Depth 1 is directly inside the outermost container, so entries_ counts its elements. For
  // [{"a":1},2] the values are the array, the object, 1 and 2, so values_ ends at 4 and entries_
  // at 2. Exactly kMaxLegacyHistoryEntries elements pass; the next one sets past_ and returns
  // false, which stops the parser.
  bool value() {
    if (depth_ == 1 && ++entries_ > kMaxLegacyHistoryEntries) {
      past_ = fmt::format("more than {} entries", kMaxLegacyHistoryEntries);
      return false;
    }
    if (++values_ > kMaxLegacyHistoryValues) {
      past_ = fmt::format("more than {} JSON values", kMaxLegacyHistoryValues);
      return false;
    }
    return true;
  }
  // The container is counted before the depth grows, so an object in the outer array counts as an
  // entry at depth 1 and its members do not.
  bool open() {
    if (!value()) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::size_t entries_ = 0;
  std::size_t values_ = 0;
  std::optional<std::string> past_;
};

// The file moved aside, and the line that says so.
std::string set_aside_note(const std::filesystem::path& path, std::string_view why) {
  auto bad = set_aside_file(path);
  if (!bad) {
    return fmt::format("{} not imported ({}), and it could not be set aside: {}; the history starts empty",
                       path.string(), why, bad.error().message());
  }
  return fmt::format("{} not imported ({}): set aside as {}; the history starts empty", path.string(), why,
                     bad->string());
}

// The null pointer means a missing key, which truth_rule treats differently from a JSON null. The
// pointer leads into obj and is good for as long as obj is unchanged.
const json* field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A string gives its text, null or a missing key the fallback, anything else its
// compact JSON text.
std::string text_rule(const json* v, std::string_view fallback) {
  // An empty string is kept as it is and does not take the fallback; the number 42 becomes "42".
  if (v == nullptr || v->is_null()) return std::string(fallback);
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// Only a missing key takes the fallback: without "success" an entry counts as successful, with
// "success": null it does not. Strings go by length, so "false" is true and "" is false.
bool truth_rule(const json* v, bool fallback) {
  if (v == nullptr) return fallback;
  switch (v->type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v->get<bool>();
    case json::value_t::number_integer: return v->get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return v->get<std::uint64_t>() != 0;
    case json::value_t::number_float: return v->get<double>() != 0.0;
    case json::value_t::string: return !v->get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v->empty();
    default: return false;
  }
}

std::int64_t size_rule(const json* v) {
  if (v == nullptr) return 0;
  // is_number_integer also holds for unsigned numbers, so these are kept out here and clamped
  // below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // 2^63 is compared as a double because kI64Max has no exact double. The negated test also
    // catches NaN, and both limits come before the cast, which is undefined out of range. 1536.9
    // gives 1536, 1e19 gives kI64Max.
    if (!(d < 9223372036854775808.0)) return kI64Max;
    if (d < -9223372036854775808.0) return kI64Min;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

double duration_rule(const json* v) {
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

std::optional<std::string> sha_rule(const json* v) {
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return {};
}

// The values are bound by position, so their order has to follow the placeholders of
// kInsertDownloadSql.
DbStatus insert_object(Statement& insert, const json& obj, const std::string& now) {
  auto st = insert.bind_all(text_rule(field(obj, "timestamp"), now),
                            text_rule(field(obj, "target"), "-"),
                            text_rule(field(obj, "type"), "direct"),
                            text_rule(field(obj, "filename"), "-"),
                            text_rule(field(obj, "path"), "-"), size_rule(field(obj, "size")),
                            duration_rule(field(obj, "duration")),
                            truth_rule(field(obj, "success"), true),
                            truth_rule(field(obj, "adb"), false), sha_rule(field(obj, "sha256")));
  if (!st) return st;
  return drop_value(insert.execute());
}

}  // namespace

DbResult<std::optional<std::string>> import_history_json(Connection& conn,
                                                         const std::filesystem::path& json_path,
                                                         const Clock& clock) {
  using Note = std::optional<std::string>;
  // Callers pass set_aside_note(...) as the argument, so the file is moved before the mark is
  // written. The note is returned only once the mark is in.
  auto marked = [&](Note note = std::nullopt) -> DbResult<Note> {
    if (auto st = write_mark(conn); !st) return std::move(st).error();
    return note;
  };
  auto done = already_imported(conn);
  if (!done) return std::move(done).error();
  if (done.value()) return Note{};

  std::error_code ec;
  auto file_status = std::filesystem::status(json_path, ec);
  // A missing file is marked too, so a history.json that turns up later is not imported.
  if (ec || !std::filesystem::exists(file_status)) return marked();
  // No history is kept in a FIFO, a socket or a device (nor read from one:
  // it could block or never end): it is set aside like any file that holds
  // none. A directory at the name is left to the user.
  if (!std::filesystem::is_regular_file(file_status) && !std::filesystem::is_directory(file_status)) {
    return marked(set_aside_note(json_path, "not a regular file"));
  }
  auto text = read_regular_file(json_path, kMaxLegacyHistoryBytes);
  // Tested before the general read failure below, which would leave the file in place and give no
  // note.
  if (!text && text.error().io_error() == std::errc::file_too_large) {
    return marked(set_aside_note(json_path, fmt::format("larger than {} bytes", kMaxLegacyHistoryBytes)));
  }
  if (!text || !is_valid_utf8(*text)) return marked();
  // Counted before read_outside_json, so that a document past the bounds is never built in memory.
  if (auto past = ValueCounter::past_bounds(*text)) return marked(set_aside_note(json_path, *past));
  const std::optional<json> doc = read_outside_json(*text);
  if (!doc || !doc->is_array()) return marked();

  // One time for the whole import: entries without a timestamp all get the same text.
  const std::string now = local_time_text(clock);
  {
    auto insert = conn.prepare(kInsertDownloadSql);
    if (!insert) return std::move(insert).error();
    // Runs from the back, so [A, B, C] is inserted as C, B, A and the file's first entry becomes
    // the last row added.
    for (auto it = doc->rbegin(); it != doc->rend(); ++it) {
      // Elements that are no objects are skipped, though they counted towards the entry bound.
      if (!it->is_object()) continue;
      if (auto st = insert_object(*insert, *it, now); !st) return std::move(st).error();
    }
  }
  return marked();
}

}  // namespace korvel
