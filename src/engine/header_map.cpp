/*
 * Keeps header fields as an ordered list of name and value pairs and searches it linearly. Names
 * are folded to lower case when stored, and lookups fold case while comparing. The map's lookups
 * go through the view, so both give the same answers. Two conversions link this list to the plain
 * text map, each applying its own value check on the way.
 */
#include "engine/header_map.h"

#include <algorithm>

#include "core/text.h"
#include "engine/content_range.h"

namespace korvel {

HeaderMap::HeaderMap(const std::vector<Entry>& fields) {
  entries_.reserve(fields.size());
  for (const auto& [name, value] : fields) append(name, value);
}

void HeaderMap::append(std::string_view name, std::string value) {
  entries_.emplace_back(ascii_lower(name), std::move(value));
}

namespace {

// Stored names are lower case: comparing them to `name` with ASCII case
// folded is comparing them to its lower-case form, without making it.
bool named(const HeaderMap::Entry& e, std::string_view name) { return iequals_ascii(e.first, name); }

}  // namespace

void HeaderMap::set(std::string_view name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return named(e, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(ascii_lower(name), std::move(value));
    return;
  }
  // Overwrites the first match before erasing from the next slot on, so the iterator is still
  // valid here. With a=1, b=2, a=3, setting a to 9 leaves a=9, b=2.
  it->second = std::move(value);
  // Drop the later values of the same name, keeping the first slot's position.
  entries_.erase(std::remove_if(it + 1, entries_.end(), [&](const Entry& e) { return named(e, name); }),
                 entries_.end());
}

bool HeaderMap::set_if_valid(std::string_view name, std::string value) {
  // On a failed check the map is untouched, and values already stored under the name stay.
  if (!is_valid_header_name(name) || !is_valid_header_value(value)) return false;
  set(name, std::move(value));
  return true;
}

std::size_t HeaderMap::erase(std::string_view name) {
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return named(e, name); });
  return before - entries_.size();
}

// The returned text points into the stored entry, so it must not be used after the map is changed
// or destroyed.
std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  return HeaderView(*this).first(name);
}

std::vector<std::string_view> HeaderMap::all(std::string_view name) const { return HeaderView(*this).all(name); }

std::optional<std::string_view> HeaderView::first(std::string_view name) const {
  for (const auto& e : fields_) {
    if (named(e, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderView::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : fields_) {
    if (named(e, name)) out.emplace_back(e.second);
  }
  return out;
}

std::optional<std::string> text_map_value(const HeaderTextMap& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// The key is matched exactly, so the map must hold lower-case names, as header_text_map makes
// them. An absent header gives nullopt.
std::optional<std::uint64_t> text_map_content_length(const HeaderTextMap& headers) {
  auto v = text_map_value(headers, "content-length");
  return v ? parse_content_length(*v) : std::nullopt;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           kTokenPunct.find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range test without
    // this cast. CR and LF are refused, so a value cannot start another header line; an empty
    // value passes.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

HeaderMap request_header_map(const HeaderTextMap& headers) {
  HeaderMap out;
  // Goes through set, so names differing only in case, such as "Accept" and "accept", end as one
  // entry. Which value stays depends on the unordered map's iteration order.
  for (const auto& [name, value] : headers) out.set_if_valid(name, value);
  return out;
}

HeaderTextMap header_text_map(const HeaderMap& response_headers) {
  HeaderTextMap out;
  out.reserve(response_headers.size());
  for (const auto& [name, value] : response_headers.entries()) {
    // Assignment lets a repeated name's last value win, even when that one is not visible ASCII:
    // "x" followed by such a value leaves empty text.
    out[ascii_lower(name)] = is_visible_header_value(value) ? value : std::string();
  }
  return out;
}

}  // namespace korvel
