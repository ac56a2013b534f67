/*
 * Rewrites an environment entry so that its relative paths no longer depend on where the child
 * runs. child_environment_entry splits off the name, looks up its form and hands the value to
 * absolute_path_value, which cuts a list into entries and joins those kept. A dropped entry only
 * shortens its list, while a value with nothing left drops the whole variable.
 */
#include "platform/path_variables.h"

#include <algorithm>

namespace korvel {

namespace {

// An entry as the child is to read it; nullopt drops it.
std::optional<std::string> absolute_entry(std::string_view entry, const std::filesystem::path& base) {
  if (entry.empty()) return std::nullopt;
  // Tested before `base`, so absolute entries survive an unknown working directory.
  if (entry.front() == '/') return std::string(entry);
  if (base.empty()) return std::nullopt;
  // Not normalised: "link/.." is for the kernel to resolve, as the child would.
  return (base / std::filesystem::path(std::string(entry))).string();
}

// A preloaded library named without a '/' is looked for by the loader, not read as a path.
std::optional<std::string> preload_entry(std::string_view entry, const std::filesystem::path& base) {
  // An empty entry has no '/' either, but goes on to absolute_entry to be dropped.
  if (!entry.empty() && entry.find('/') == std::string_view::npos) return std::string(entry);
  return absolute_entry(entry, base);
}

}  // namespace

std::optional<PathForm> path_form_of(std::string_view name) {
  const auto* found = std::find_if(std::begin(kPathVariables), std::end(kPathVariables),
                                   [&](const PathVariable& v) { return v.name == name; });
  if (found == std::end(kPathVariables)) return std::nullopt;
  return found->form;
}

std::optional<std::string> absolute_path_value(std::string_view value, PathForm form,
                                               const std::filesystem::path& base) {
  if (form == PathForm::One) return absolute_entry(value, base);
  const std::string_view separators = form == PathForm::Preload ? ": " : ":";
  std::string out;
  std::size_t start = 0;
  // With base "/home/u", "lib::/opt/x" becomes "/home/u/lib:/opt/x". After the last entry `end` is
  // the value's size, so `start` passes it and the loop ends.
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(separators, start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view entry = value.substr(start, end - start);
    const std::optional<std::string> kept =
        form == PathForm::Preload ? preload_entry(entry, base) : absolute_entry(entry, base);
    if (kept) {
      // Preload lists split at spaces are joined with ':' as well.
      if (!out.empty()) out += ':';
      out += *kept;
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> child_environment_entry(std::string_view entry, const std::filesystem::path& base) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return std::string(entry);
  const std::string_view name = entry.substr(0, eq);
  const std::optional<PathForm> form = path_form_of(name);
  if (!form) return std::string(entry);
  std::optional<std::string> value = absolute_path_value(entry.substr(eq + 1), *form, base);
  if (!value) return std::nullopt;
  return std::string(name) + "=" + *value;
}

}  // namespace korvel
