#include "engine/header_map.h"

#include <algorithm>

#include "core/text.h"

namespace korvel {

void HeaderMap::append(std::string_view name, std::string value) {
  entries_.emplace_back(ascii_lower(name), std::move(value));
}

void HeaderMap::set(std::string_view name, std::string value) {
  const std::string key = ascii_lower(name);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) {
    entries_.emplace_back(key, std::move(value));
    return;
  }
  it->second = std::move(value);
  // Drop the later values of the same name, keeping the first slot's position.
  entries_.erase(std::remove_if(it + 1, entries_.end(),
                                [&](const Entry& e) { return e.first == key; }),
                 entries_.end());
}

std::size_t HeaderMap::erase(std::string_view name) {
  const std::string key = ascii_lower(name);
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
  return before - entries_.size();
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  const std::string key = ascii_lower(name);
  for (const auto& e : entries_) {
    if (e.first == key) return std::string_view(e.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
  const std::string key = ascii_lower(name);
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (e.first == key) out.emplace_back(e.second);
  }
  return out;
}

}  // namespace korvel
