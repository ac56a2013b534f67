/*
 * Reduces a name with path parts to its leaf, so "a/b\c.whl" reaches sanitize_filename as "c.whl".
 */
#include "net/sites/leaf_filename.h"

#include "core/filename.h"

namespace korvel {

std::string leaf_filename(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  return sanitize_filename(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace korvel
