// The writer of every JSON output line. A RedactingSerializer appends to one
// byte buffer and masks as it goes: every text value passes through scrub_text
// with the serializer's Redactor, and an entry whose key is sensitive gets the
// quoted mask instead of its value. Objects use ", " between entries and ": "
// after keys. One serializer writes one line and is then dropped. Nothing here
// fails: every value has a written form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/redaction.h"

namespace korvel {

class RedactingSerializer {
 public:
  explicit RedactingSerializer(Redactor redactor) : redactor_(std::move(redactor)) {}

  const Redactor& redactor() const { return redactor_; }
  const std::string& buffer() const { return buffer_; }
  // Hands over the finished line (without a line end).
  std::string take() && { return std::move(buffer_); }

  void write_scrubbed_string(std::string_view text);
  // Quoted without masking: only for fixed enumeration words.
  void write_json_string(std::string_view word);
  void write_redacted_value();
  void write_json_number(double x);
  void write_bool(bool b);
  void write_null();
  void write_i64(std::int64_t v);
  void write_u64(std::uint64_t v);
  void begin_object() { buffer_ += '{'; }
  void end_object() { buffer_ += '}'; }
  void begin_array() { buffer_ += '['; }
  void end_array() { buffer_ += ']'; }
  // Objects inside the value write their keys as map entries.
  void write_json_value(const nlohmann::json& value);
  // "[", each text scrubbed, separated by ", ", "]".
  void write_string_list(const std::vector<std::string>& texts);
  // Appends text that is already valid JSON (separators, nested output).
  void append_raw(std::string_view text) { buffer_ += text; }

 private:
  Redactor redactor_;
  std::string buffer_;
};

// The entries of one open object. It writes neither the braces nor anything
// but entries; each entry is preceded by ", " unless it is the first. When the
// key is sensitive the quoted mask replaces the value, whatever it is. Values
// are written through serializer(); declared records write their entries with
// record_json.h.
class ObjectWriter {
 public:
  explicit ObjectWriter(RedactingSerializer& out) : out_(out) {}

  // Map entries: the key is first scrubbed by the three patterns (the known
  // secrets are not applied to keys) and the sensitivity test is made on the
  // escaped key. Returns false when the mask has been written in place of the
  // value; otherwise the caller writes the value.
  bool begin_map_entry(std::string_view key);
  // A plain entry's key; same contract as begin_map_entry.
  bool begin_entry(std::string_view key);

  RedactingSerializer& serializer() { return out_; }

 private:
  void separator();

  RedactingSerializer& out_;
  bool first_ = true;
};

}  // namespace korvel
