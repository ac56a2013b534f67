/*
 * Builds JSON text by appending to one string, so calls must come in document order. Each value
 * method first calls begin_value(), which decides whether a separator and indentation are due, and
 * then adds its own text. The stack empty_ has one flag per open bracket: its size gives the
 * indentation, its top tells whether a comma is needed.
 */
#include "throttle/pretty_json.h"

#include <cmath>

#include "core/config_json_text.h"
#include "core/float_digits.h"

namespace korvel {

namespace {

constexpr ExponentRule kReportExponents{.min_plain = -5, .max_plain = 15, .plus_sign = true};

}  // namespace

void PrettyJsonWriter::next_line() {
  // Needs an open bracket, since back() on an empty vector is undefined. The third entry inside
  // two open brackets gets a comma, a line break and four spaces; the first gets no comma.
  out_ += empty_.back() ? "\n" : ",\n";
  empty_.back() = false;
  out_.append(empty_.size() * 2, ' ');
}

void PrettyJsonWriter::begin_value() {
  // A value after a key stays on the key's line, so the flag is used up here and no separator is
  // written. A value outside all brackets gets none either.
  if (after_key_) {
    after_key_ = false;
  } else if (!empty_.empty()) {
    next_line();
  }
}

void PrettyJsonWriter::key(std::string_view name) {
  next_line();
  out_ += plain_json_quote(name);
  out_ += ": ";
  after_key_ = true;
}

void PrettyJsonWriter::open(char bracket) {
  // Must run before the push below, because the separator depends on the parent's flag and depth,
  // not on those of the new bracket.
  begin_value();
  out_ += bracket;
  empty_.push_back(true);
}

void PrettyJsonWriter::close(char bracket) {
  const bool was_empty = empty_.back();
  // Popped before indenting, so that the closing bracket lines up with the line that opened it.
  empty_.pop_back();
  if (!was_empty) {
    out_ += '\n';
    out_.append(empty_.size() * 2, ' ');
  }
  out_ += bracket;
}

void PrettyJsonWriter::string(std::string_view text) {
  begin_value();
  out_ += plain_json_quote(text);
}

void PrettyJsonWriter::integer(std::int64_t value) {
  begin_value();
  out_ += std::to_string(value);
}

void PrettyJsonWriter::number(double value) {
  begin_value();
  out_ += std::isfinite(value) ? shortest_number_text(value, kReportExponents) : "null";
}

void PrettyJsonWriter::boolean(bool value) {
  begin_value();
  out_ += value ? "true" : "false";
}

void PrettyJsonWriter::null() {
  begin_value();
  out_ += "null";
}

}  // namespace korvel
