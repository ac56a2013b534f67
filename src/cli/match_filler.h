// MatchFiller: takes a grammar's matched values out field by field into a record.
// It remembers the first field (in filling order) that should always have had a
// value and had none; that becomes the "required argument was not provided" error.
// fill_record runs one grammar's filling and returns the record or that error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/option_parser.h"

namespace korvel {

class MatchFiller {
 public:
  MatchFiller(const CommandDef& cmd, Matches& m) : cmd_(cmd), m_(m) {}

  void list(std::string_view id, std::vector<std::string>& out) {
    for (auto& v : m_.take_all(id)) out.push_back(matched_as<std::string>(v, id));
  }
  template <class T>
  void optional(std::string_view id, std::optional<T>& out) {
    out.reset();
    if (auto v = m_.take_one(id)) out = matched_as<T>(*v, id);
  }
  template <class E>
  void optional_choice(std::string_view id, std::optional<E>& out) {
    out.reset();
    if (auto v = m_.take_one(id)) out = static_cast<E>(matched_as<std::size_t>(*v, id));
  }
  template <class T>
  void required(std::string_view id, T& out) {
    auto v = m_.take_one(id);
    if (!v) {
      if (!error_) error_ = missing_required_argument(cmd_, id);
      return;
    }
    out = matched_as<T>(*v, id);
  }
  template <class E>
  void required_choice(std::string_view id, E& out) {
    std::size_t index = 0;
    required(id, index);
    out = static_cast<E>(index);
  }
  std::optional<GrammarError>& error() { return error_; }

 private:
  const CommandDef& cmd_;
  Matches& m_;
  std::optional<GrammarError> error_;
};

// A fresh record filled by `fill(filler, record)` from the matches of a
// successful parse, or the error of the first field that had no value.
template <class Record, class Fill>
GrammarResult<Record> fill_record(const CommandDef& cmd, Matches& matches, Fill&& fill) {
  Record record;
  MatchFiller f(cmd, matches);
  fill(f, record);
  if (auto& err = f.error()) return std::move(*err);
  return record;
}

}  // namespace korvel
