// Structural debug renderings of the grammar records for internal-error messages:
// "Name { field: value, ... }", texts in double quotes with escapes, optional
// values as None or Some(...), lists in brackets, enumerations by their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/value_sets.h"

namespace korvel {

std::string debug_value(const std::string& v);
std::string debug_value(bool v);
std::string debug_value(std::int64_t v);
std::string debug_value(double v);
std::string debug_value(AudioCodec v);
std::string debug_value(VideoQuality v);
std::string debug_value(EngineChoice v);
std::string debug_value(TargetType v);

template <class T>
std::string debug_value(const std::optional<T>& v) {
  return v ? "Some(" + debug_value(*v) + ")" : std::string("None");
}

template <class T>
std::string debug_value(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += debug_value(v[i]);
  }
  return out + "]";
}

// Builds "Name { a: 1, b: \"x\" }".
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_.append(name).append(": ").append(debug_value(value));
    return *this;
  }
  std::string finish() { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace korvel
