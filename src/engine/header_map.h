// HeaderMap: HTTP header fields as the engine carries them, for requests and
// responses alike. Names are stored in ASCII lower case and compared that way;
// a name may hold several values, kept in the order they were added.
//
// Error conventions: nothing here fails. Validation of names and values is the
// caller's business (see build_header_map in engine/request.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;  // lower-case name, value

  // Adds a value under `name`, after any values already stored for it.
  void append(std::string_view name, std::string value);
  // Replaces every value stored under `name` with this one.
  void set(std::string_view name, std::string value);
  // Removes every value stored under `name`; returns how many were removed.
  std::size_t erase(std::string_view name);

  // The first value stored under `name`, if any.
  std::optional<std::string_view> first(std::string_view name) const;
  // Every value stored under `name`, in insertion order.
  std::vector<std::string_view> all(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  bool operator==(const HeaderMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace korvel
