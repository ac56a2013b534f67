#include "events/json_writer.h"

#include <charconv>
#include <array>

#include "events/json_text.h"

namespace korvel {

void RedactingSerializer::write_scrubbed_string(std::string_view text) {
  append_json_quoted(buffer_, scrub_text(redactor_, text));
}

void RedactingSerializer::write_json_string(std::string_view word) {
  append_json_quoted(buffer_, word);
}

void RedactingSerializer::write_redacted_value() {
  buffer_ += '"';
  buffer_ += kRedactedMask;
  buffer_ += '"';
}

void RedactingSerializer::write_json_number(double x) { append_json_number(buffer_, x); }

void RedactingSerializer::write_bool(bool b) { buffer_ += b ? "true" : "false"; }

void RedactingSerializer::write_null() { buffer_ += "null"; }

void RedactingSerializer::write_i64(std::int64_t v) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  buffer_.append(buf.data(), res.ptr);
}

void RedactingSerializer::write_u64(std::uint64_t v) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  buffer_.append(buf.data(), res.ptr);
}

void RedactingSerializer::write_string_list(const std::vector<std::string>& texts) {
  begin_array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) buffer_ += ", ";
    write_scrubbed_string(texts[i]);
  }
  end_array();
}

void RedactingSerializer::write_json_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      write_null();
      return;
    case Type::boolean:
      write_bool(value.get<bool>());
      return;
    case Type::number_unsigned:
      write_u64(value.get<std::uint64_t>());
      return;
    case Type::number_integer:
      write_i64(value.get<std::int64_t>());
      return;
    case Type::number_float:
      write_json_number(value.get<double>());
      return;
    case Type::string:
      write_scrubbed_string(value.get_ref<const std::string&>());
      return;
    case Type::array: {
      begin_array();
      bool first = true;
      for (const auto& element : value) {
        if (!first) buffer_ += ", ";
        first = false;
        write_json_value(element);
      }
      end_array();
      return;
    }
    case Type::object: {
      begin_object();
      ObjectWriter members(*this);
      for (const auto& [key, member] : value.items()) {
        if (members.begin_map_entry(key)) write_json_value(member);
      }
      end_object();
      return;
    }
    case Type::binary: {
      // Never produced by the program; written as its byte values.
      begin_array();
      bool first = true;
      for (std::uint8_t byte : value.get_binary()) {
        if (!first) buffer_ += ", ";
        first = false;
        write_u64(byte);
      }
      end_array();
      return;
    }
  }
}

void ObjectWriter::separator() {
  if (!first_) out_.append_raw(", ");
  first_ = false;
}

bool ObjectWriter::begin_entry(std::string_view key) {
  separator();
  out_.append_raw(json_quote(key));
  out_.append_raw(": ");
  if (is_sensitive_key(key)) {
    out_.write_redacted_value();
    return false;
  }
  return true;
}

bool ObjectWriter::begin_map_entry(std::string_view key) {
  RedactingSerializer key_writer(Redactor{});
  key_writer.write_scrubbed_string(key);
  const std::string quoted = std::move(key_writer).take();
  separator();
  out_.append_raw(quoted);
  out_.append_raw(": ");
  std::string_view bare(quoted);
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (is_sensitive_key(bare)) {
    out_.write_redacted_value();
    return false;
  }
  return true;
}

namespace {

// An optional entry: the value, or null when absent (the mask when sensitive).
template <class T, class Write>
void write_optional(ObjectWriter& w, std::string_view key, const std::optional<T>& value,
                    Write write) {
  if (!w.begin_entry(key)) return;
  if (value) {
    write(w.serializer(), *value);
  } else {
    w.serializer().write_null();
  }
}

}  // namespace

void ObjectWriter::write_str_field(std::string_view key, std::string_view value) {
  if (begin_entry(key)) out_.write_scrubbed_string(value);
}

void ObjectWriter::write_opt_str_field(std::string_view key,
                                       const std::optional<std::string>& value) {
  write_optional(*this, key, value,
                 [](RedactingSerializer& s, const std::string& v) { s.write_scrubbed_string(v); });
}

void ObjectWriter::write_bool_field(std::string_view key, bool value) {
  if (begin_entry(key)) out_.write_bool(value);
}

void ObjectWriter::write_opt_bool_field(std::string_view key, std::optional<bool> value) {
  write_optional(*this, key, value, [](RedactingSerializer& s, bool v) { s.write_bool(v); });
}

void ObjectWriter::write_f64_field(std::string_view key, double value) {
  if (begin_entry(key)) out_.write_json_number(value);
}

void ObjectWriter::write_opt_f64_field(std::string_view key, std::optional<double> value) {
  write_optional(*this, key, value,
                 [](RedactingSerializer& s, double v) { s.write_json_number(v); });
}

void ObjectWriter::write_i32_field(std::string_view key, std::int32_t value) {
  if (begin_entry(key)) out_.write_i64(value);
}

void ObjectWriter::write_opt_i32_field(std::string_view key, std::optional<std::int32_t> value) {
  write_optional(*this, key, value, [](RedactingSerializer& s, std::int32_t v) { s.write_i64(v); });
}

void ObjectWriter::write_i64_field(std::string_view key, std::int64_t value) {
  if (begin_entry(key)) out_.write_i64(value);
}

void ObjectWriter::write_opt_i64_field(std::string_view key, std::optional<std::int64_t> value) {
  write_optional(*this, key, value, [](RedactingSerializer& s, std::int64_t v) { s.write_i64(v); });
}

void ObjectWriter::write_u64_field(std::string_view key, std::uint64_t value) {
  if (begin_entry(key)) out_.write_u64(value);
}

void ObjectWriter::write_u16_field(std::string_view key, std::uint16_t value) {
  if (begin_entry(key)) out_.write_u64(value);
}

void ObjectWriter::write_json_value_field(std::string_view key, const nlohmann::json& value) {
  if (begin_entry(key)) out_.write_json_value(value);
}

void ObjectWriter::write_opt_json_value_field(std::string_view key,
                                              const std::optional<nlohmann::json>& value) {
  write_optional(*this, key, value,
                 [](RedactingSerializer& s, const nlohmann::json& v) { s.write_json_value(v); });
}

void ObjectWriter::write_str_list_field(std::string_view key,
                                        const std::vector<std::string>& values) {
  if (begin_entry(key)) out_.write_string_list(values);
}

void ObjectWriter::write_enum_field(std::string_view key, std::string_view word) {
  if (begin_entry(key)) out_.write_json_string(word);
}

}  // namespace korvel
