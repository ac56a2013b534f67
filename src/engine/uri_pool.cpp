#include "engine/uri_pool.h"

#include <algorithm>
#include <optional>

namespace korvel {

UriPool::UriPool(std::vector<std::string> uris)
    : uris_(std::move(uris)), failed_(uris_.size(), false) {}

std::string UriPool::next_uri() { return next_uri_besides({}); }

std::string UriPool::next_uri_besides(std::string_view avoid) {
  std::lock_guard lock(mutex_);
  const std::size_t n = uris_.size();
  const std::size_t pick = static_cast<std::size_t>(next_++ % n);
  std::optional<std::size_t> usable;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (pick + i) % n;
    if (failed_[at]) continue;
    if (uris_[at] != avoid) return uris_[at];
    if (!usable) usable = at;
  }
  return uris_[usable.value_or(pick)];
}

void UriPool::mark_uri_failed(std::string_view url) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (uris_[i] == url) {
      failed_[i] = true;
      return;
    }
  }
}

bool UriPool::all_uris_failed() const {
  std::lock_guard lock(mutex_);
  return std::all_of(failed_.begin(), failed_.end(), [](bool f) { return f; });
}

bool UriPool::other_usable(std::string_view url) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (!failed_[i] && uris_[i] != url) return true;
  }
  return false;
}

Result<std::shared_ptr<UriPool>> new_uri_pool(std::vector<std::string> uris) {
  if (uris.empty()) return Outcome::failure("no URI available");
  return std::make_shared<UriPool>(std::move(uris));
}

}  // namespace korvel
