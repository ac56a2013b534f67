/*
 * Each write function appends one piece of JSON text to the buffer, so the order of calls is the
 * order of the output. write_json_value walks a JSON tree recursively, writing array separators
 * itself and handing each object to a new ObjectWriter. That writer puts separator, key and colon
 * into the same buffer and reports whether a value is still due: after false the mask already
 * stands there, and a second value would break the JSON.
 */
#include "events/json_writer.h"

#include <charconv>
#include <array>

#include "events/json_text.h"

namespace korvel {

void RedactingSerializer::write_scrubbed_string(std::string_view text) {
  // Scrubbing comes before quoting because escapes change the text: a secret holding a quotation
  // mark would no longer match once a backslash stands before it.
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
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminator; res.ptr marks the end.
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
    // The library keeps parsed non-negative integers as unsigned, so 18446744073709551615 arrives
    // here and does not turn negative.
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
  // The key goes through a temporary buffer so that its scrubbed form can be tested as well as
  // written. The key token=abc becomes token=***REDACTED***, which still contains token, so its
  // value is masked too.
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

}  // namespace korvel
