// HTTP header fields, in the two shapes the program's clients use, filled from
// the one header list libcurl's responses give (platform/curl_multi.h):
// - HeaderMap, as the engine's client carries them for requests and responses
//   alike: names stored in ASCII lower case and compared that way; a name may
//   hold several values, kept in the order they were added.
// - HeaderView, a HeaderMap's lookups over fields it does not own (a HeaderMap's
//   own, or a response head's list, read in place instead of copied).
// - HeaderTextMap, as the network layer's shared clients carry them: name text to
//   value text, one value per name, names compared exactly; made from and turned
//   into a HeaderMap by the two conversions below.
// Also the checks of header names and values both clients apply.
//
// Error conventions: nothing here fails; invalid entries are skipped by the
// functions that say so, and validation is otherwise the caller's business.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel {

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;  // lower-case name, value

  HeaderMap() = default;
  // The fields of a response head in their order (an HttpHeaders list of
  // platform/curl_multi.h, which has this very shape), names folded.
  explicit HeaderMap(const std::vector<Entry>& fields);

  // Adds a value under `name`, after any values already stored for it.
  void append(std::string_view name, std::string value);
  // Replaces every value stored under `name` with this one.
  void set(std::string_view name, std::string value);
  // set() when `name` and `value` pass the checks below; whether it did.
  bool set_if_valid(std::string_view name, std::string value);
  // Removes every value stored under `name`; returns how many were removed.
  std::size_t erase(std::string_view name);

  // The first value stored under `name`, if any.
  std::optional<std::string_view> first(std::string_view name) const;
  // Every value stored under `name`, in insertion order.
  std::vector<std::string_view> all(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }

  // The fields in order: also the list HttpTransfer::set_request_headers sends.
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  bool operator==(const HeaderMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Reads fields in place; names are compared with ASCII case folded, as a
// HeaderMap compares them. The fields must outlive the view. Made implicitly,
// so that a HeaderMap or a head's list is read wherever a view is asked for.
class HeaderView {
 public:
  HeaderView(const std::vector<HeaderMap::Entry>& fields) : fields_(fields) {}
  HeaderView(const HeaderMap& map) : fields_(map.entries()) {}

  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;

 private:
  std::span<const HeaderMap::Entry> fields_;
};

using HeaderTextMap = std::unordered_map<std::string, std::string>;

// The value a text map holds under `name` (names compared exactly), if any.
std::optional<std::string> text_map_value(const HeaderTextMap& headers, const std::string& name);
// "content-length" of a text map read as parse_content_length reads it.
std::optional<std::uint64_t> text_map_content_length(const HeaderTextMap& headers);

// Whether `name` is a valid HTTP header name (an RFC 9110 token).
bool is_valid_header_name(std::string_view name);
// Whether every byte is a tab, 0x20..0x7E or above 0x7F (what a request may send).
bool is_valid_header_value(std::string_view value);
// Whether every byte is a tab or 0x20..0x7E (what a response value must be for
// the probes to read it).
bool is_visible_header_value(std::string_view value);

// The headers a request sends: entries with an invalid name or a value holding
// control characters are skipped; names are folded to lower case and a later
// entry replaces an earlier one of the same folded name.
HeaderMap request_header_map(const HeaderTextMap& headers);

// A response's headers as a text map: lower-case names, the last value of a
// repeated header, and the empty text for a value that is not visible ASCII.
HeaderTextMap header_text_map(const HeaderMap& response_headers);

}  // namespace korvel
