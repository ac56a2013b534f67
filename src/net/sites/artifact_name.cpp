/*
 * Cuts a name down to what follows its last slash or backslash and sanitizes that; "a/" leaves
 * nothing, which artifact_file_name reports as nullopt while leaf_filename sanitizes the empty
 * text.
 */
#include "net/sites/artifact_name.h"

#include "core/filename.h"

namespace korvel {
namespace {

std::string_view last_component(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

}  // namespace

std::optional<std::string> artifact_file_name(std::string_view name) {
  name = last_component(name);
  if (name.empty()) return std::nullopt;
  return sanitize_filename(name);
}

std::string leaf_filename(std::string_view name) { return sanitize_filename(last_component(name)); }

}  // namespace korvel
