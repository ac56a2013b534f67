// The site resolvers' one way to the network. A SiteFetcher fetches JSON
// documents and finds where an artifact really lies; the production fetcher sits
// on the shared HTTP clients (every request through send_with_retry), tests put
// a substitute in its place. Every resolver answers with ResolvedTarget records.
//
// Error conventions: both operations fail only when their (first) request fails,
// with send_with_retry's Outcome unchanged. An HTTP error status, an unreadable
// or non-JSON body give a JsonResponse (value null in the last two cases);
// fetch_head answers nullopt for a status that is neither a redirect with a
// location nor 200/206; a relative location is read against the request URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/outcome.h"
#include "events/token_provider.h"
#include "net/client.h"
#include "net/headers.h"
#include "net/routing.h"
#include "platform/runtime.h"

namespace korvel {

struct JsonResponse {
  nlohmann::json value;    // null when the body cannot be read or is not JSON
  HeaderTextMap headers;   // lower-case names, one value each
  std::uint16_t status = 0;
};

struct HeadInfo {
  std::optional<std::uint64_t> content_length;
  std::string final_url;   // where the artifact is to be fetched from
  HeaderTextMap headers;   // what the download of final_url must carry
};

// One downloadable artifact found by a resolver.
struct ResolvedTarget {
  std::optional<std::uint64_t> size;
  std::string url;
  std::optional<std::string> filename;
  std::optional<std::string> digest;  // "sha256:<hex>", or the site's own digest text
  HeaderTextMap headers;
  std::uint8_t reserved = 255;        // set by every resolver; read by nobody here
  TargetKind kind = TargetKind::Github;
};

class SiteFetcher {
 public:
  virtual ~SiteFetcher() = default;
  // The arguments are borrowed until the returned task completes.
  virtual Task<Result<JsonResponse>> get_json(const std::string& url, const HeaderTextMap& headers,
                                              std::chrono::nanoseconds timeout) const = 0;
  virtual Task<Result<std::optional<HeadInfo>>> fetch_head(const std::string& url,
                                                           const HeaderTextMap& headers,
                                                           std::chrono::nanoseconds timeout) const = 0;
};

// The production fetcher over the shared clients.
std::shared_ptr<const SiteFetcher> make_site_fetcher(HttpClients clients);

// "User-Agent" for the kind, plus "Authorization: Bearer {}" when the provider has a token.
HeaderTextMap site_request_headers(TokenKind kind, TokenProvider& tokens);
// site_request_headers, plus the GitHub v3 "Accept" header for the github kind.
HeaderTextMap github_api_headers(TokenKind kind, TokenProvider& tokens);

// The text of `key` in a JSON object of a site's answer; nullptr when the value
// is no object, has no such key or the member is not a string.
const std::string* json_string_member(const nlohmann::json& object, const char* key);

}  // namespace korvel
