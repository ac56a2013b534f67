/*
 * Matches the trimmed, lowercased text against each table word in full, so " GitHub " gives github
 * but "git" gives nothing.
 */
#include "events/auth_service.h"

#include "core/text.h"

namespace korvel {

std::optional<AuthService> parse_auth_service(std::string_view text) {
  const std::string word = ascii_lower(trim_unicode(text));
  if (word == service_info(AuthService::hf).word) return AuthService::hf;
  if (word == service_info(AuthService::github).word) return AuthService::github;
  return std::nullopt;
}

}  // namespace korvel
