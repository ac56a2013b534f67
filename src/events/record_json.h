// The JSON form of a declared record (core/record_fields.h), derived from its
// declaration: an object of its fields in declared order, each entry written
// by the redacting writer (json_writer.h), so keys are tested for sensitivity
// and texts are masked like in every output line. Absent optionals are left
// out or written as null as each field's rule says. Field types and their
// forms: texts (masked), booleans, integers, floats (json_text.h), JSON
// values, lists of texts, enumeration words (to_text, never masked), declared
// records (objects), lists of declared records (arrays of objects) and
// NamedEntries (objects whose keys are data). Writing cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_fields.h"
#include "events/json_writer.h"

namespace korvel {

inline void write_field_value(RedactingSerializer& out, const std::string& v) {
  out.write_scrubbed_string(v);
}
inline void write_field_value(RedactingSerializer& out, bool v) { out.write_bool(v); }
inline void write_field_value(RedactingSerializer& out, double v) { out.write_json_number(v); }
inline void write_field_value(RedactingSerializer& out, std::int32_t v) { out.write_i64(v); }
inline void write_field_value(RedactingSerializer& out, std::int64_t v) { out.write_i64(v); }
inline void write_field_value(RedactingSerializer& out, std::uint16_t v) { out.write_u64(v); }
inline void write_field_value(RedactingSerializer& out, std::uint64_t v) { out.write_u64(v); }
inline void write_field_value(RedactingSerializer& out, const nlohmann::json& v) {
  out.write_json_value(v);
}
inline void write_field_value(RedactingSerializer& out, const std::vector<std::string>& v) {
  out.write_string_list(v);
}
template <class E>
  requires std::is_enum_v<E>
void write_field_value(RedactingSerializer& out, E v) {
  out.write_json_string(to_text(v));
}
template <class T>
void write_field_value(RedactingSerializer& out, const std::optional<T>& v);
template <DeclaredRecord R>
void write_field_value(RedactingSerializer& out, const R& record);
template <DeclaredRecord R>
void write_field_value(RedactingSerializer& out, const std::vector<R>& records);
template <class T>
void write_field_value(RedactingSerializer& out, const NamedEntries<T>& entries);

// The record's entries into an open object.
template <DeclaredRecord R>
void write_record_fields(ObjectWriter& w, const R& record) {
  for_each_field(record, [&w](std::string_view key, const auto& value) {
    if (w.begin_entry(key)) write_field_value(w.serializer(), value);
  });
}

// The record's JSON line, line feed included, masked with the given redactor.
template <DeclaredRecord R>
std::string record_json_line(const R& record, const Redactor& redactor) {
  RedactingSerializer out(redactor);
  write_field_value(out, record);
  std::string line = std::move(out).take();
  line += '\n';
  return line;
}

template <class T>
void write_field_value(RedactingSerializer& out, const std::optional<T>& v) {
  if (v) {
    write_field_value(out, *v);
  } else {
    out.write_null();
  }
}

template <DeclaredRecord R>
void write_field_value(RedactingSerializer& out, const R& record) {
  out.begin_object();
  ObjectWriter w(out);
  write_record_fields(w, record);
  out.end_object();
}

template <DeclaredRecord R>
void write_field_value(RedactingSerializer& out, const std::vector<R>& records) {
  out.begin_array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.append_raw(", ");
    write_field_value(out, records[i]);
  }
  out.end_array();
}

template <class T>
void write_field_value(RedactingSerializer& out, const NamedEntries<T>& entries) {
  out.begin_object();
  ObjectWriter w(out);
  for (const auto& [key, value] : entries) {
    if (w.begin_entry(key)) write_field_value(out, value);
  }
  out.end_object();
}

}  // namespace korvel
