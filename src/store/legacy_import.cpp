#include "store/legacy_import.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/outside_json.h"
#include "core/text.h"
#include "store/download_history.h"

namespace korvel {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

DbStatus write_mark(Connection& conn) {
  return drop_value(
      conn.execute("INSERT OR REPLACE INTO schema_meta (key, value) VALUES ('json_migrated', '1')"));
}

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

// The file's text, or none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  std::string text = std::move(ss).str();
  if (!is_valid_utf8(text)) return {};
  return text;
}

const json* field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A string gives its text, null or a missing key the fallback, anything else its
// compact JSON text.
std::string text_rule(const json* v, std::string_view fallback) {
  if (v == nullptr || v->is_null()) return std::string(fallback);
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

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
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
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

DbStatus import_history_json(Connection& conn, const std::filesystem::path& json_path,
                             const Clock& clock) {
  auto done = already_imported(conn);
  if (!done) return std::move(done).error();
  if (done.value()) return {};

  std::error_code ec;
  auto file_status = std::filesystem::status(json_path, ec);
  if (ec || !std::filesystem::exists(file_status)) return write_mark(conn);
  auto text = read_utf8_file(json_path);
  if (!text) return write_mark(conn);
  const std::optional<json> doc = read_outside_json(*text);
  if (!doc || !doc->is_array()) return write_mark(conn);

  const std::string now = local_time_text(clock);
  {
    auto insert = conn.prepare(kInsertDownloadSql);
    if (!insert) return std::move(insert).error();
    for (auto it = doc->rbegin(); it != doc->rend(); ++it) {
      if (!it->is_object()) continue;
      if (auto st = insert_object(*insert, *it, now); !st) return st;
    }
  }
  return write_mark(conn);
}

}  // namespace korvel
