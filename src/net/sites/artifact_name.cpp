#include "net/sites/artifact_name.h"

#include "core/filename.h"

namespace korvel {

std::optional<std::string> artifact_file_name(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  if (name.empty()) return std::nullopt;
  return sanitize_filename(name);
}

}  // namespace korvel
