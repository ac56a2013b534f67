/*
 * Sends the resolvers' requests over the shared HTTP clients and reduces the answers to
 * JsonResponse and HeadInfo values. Callers first build their headers with the two header
 * functions and pass them to the fetcher. get_json is one GET whose body is parsed; fetch_head is
 * a GET that looks for a redirect, then a HEAD at the place it names to learn the size. A failed
 * first request ends either operation, while an HTTP status is handed on or judged as ordinary
 * data.
 */
#include "net/sites/site_fetcher.h"

#include <utility>

#include "core/outside_json.h"
#include "events/secret_registry.h"
#include "net/probe.h"
#include "net/retry.h"
#include "core/url.h"

namespace korvel {
namespace {

constexpr std::string_view kGithubUserAgent = "krv-accelerator/1.0.0";
constexpr std::string_view kHfUserAgent = "krv-hf-accelerator/1.0.0";
constexpr std::string_view kGithubAccept = "application/vnd.github.v3+json";

// 303 is not in the set, so fetch_head gives nullopt for it as for an error status.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 307 || status == 308;
}

// The body as one JSON value with nothing but white space after it; null otherwise.
nlohmann::json parse_json_body(const std::string& body) {
  std::optional<nlohmann::json> value = read_outside_json(body);
  // nullptr becomes a JSON null here, so a caller cannot tell an unreadable body from a literal
  // "null".
  if (!value) return nullptr;
  return std::move(*value);
}

class ClientSiteFetcher final : public SiteFetcher {
 public:
  explicit ClientSiteFetcher(HttpClients clients) : clients_(std::move(clients)) {}

  Task<Result<JsonResponse>> get_json(const std::string& url, const HeaderTextMap& headers,
                                      std::chrono::nanoseconds timeout) const override {
    Result<HttpResponse> sent = co_await send_with_retry(HttpMethod::Get, url, headers, clients_, true,
                                                         clients_.settings.max_attempts, timeout,
                                                         ResponseBody::Read);
    if (!sent) co_return sent.error();
    JsonResponse answer;
    answer.status = sent->status;
    answer.headers = header_text_map(sent->headers);
    answer.value = parse_json_body(sent->body);
    co_return answer;
  }

  Task<Result<std::optional<HeadInfo>>> fetch_head(const std::string& url, const HeaderTextMap& headers,
                                                   std::chrono::nanoseconds timeout) const override {
    Result<HttpResponse> first = co_await send_with_retry(HttpMethod::Get, url, headers, clients_, false,
                                                          clients_.settings.max_attempts, timeout);
    if (!first) co_return first.error();
    const HeaderTextMap answered = header_text_map(first->headers);
    // The URL itself serves the artifact, so the later download must repeat the request headers.
    // After a redirect HeadInfo::headers stays empty instead.
    if (first->status == 200 || first->status == 206) {
      HeadInfo direct;
      direct.content_length = text_map_content_length(answered);
      direct.final_url = url;
      direct.headers = headers;
      co_return direct;
    }
    if (!is_redirect(first->status)) co_return std::nullopt;
    auto location = answered.find("location");
    if (location == answered.end()) co_return std::nullopt;

    // A relative location names a place on the host that answered.
    HeadInfo info;
    // If the two cannot be joined, the header's text is used as it stands.
    info.final_url = resolve_url_reference(url, location->second).value_or(location->second);
    // The storage host gets none of the credentials meant for the registry.
    Result<HttpResponse> second =
        co_await send_with_retry(HttpMethod::Head, info.final_url, HeaderTextMap{}, clients_, true, 1, timeout);
    // A failed HEAD, tried once, costs only the size: the location is already known, so the answer
    // still counts as a success.
    if (second) info.content_length = text_map_content_length(header_text_map(second->headers));
    co_return info;
  }

 private:
  HttpClients clients_;
};

}  // namespace

std::shared_ptr<const SiteFetcher> make_site_fetcher(HttpClients clients) {
  return std::make_shared<ClientSiteFetcher>(std::move(clients));
}

HeaderTextMap site_request_headers(TokenKind kind, TokenProvider& tokens) {
  HeaderTextMap headers;
  // Every kind other than github gets the second agent text.
  headers["User-Agent"] = std::string(kind == TokenKind::github ? kGithubUserAgent : kHfUserAgent);
  if (std::optional<std::string> token = tokens.lookup_token(kind)) {
    // Masked in every output line before any request can carry it.
    register_secret(*token);
    headers["Authorization"] = "Bearer " + *token;
  }
  return headers;
}

HeaderTextMap github_api_headers(TokenKind kind, TokenProvider& tokens) {
  HeaderTextMap headers = site_request_headers(kind, tokens);
  if (kind == TokenKind::github) headers["Accept"] = std::string(kGithubAccept);
  return headers;
}

const std::string* json_string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer leads into the JSON object itself, so it is good only while that object lives and
  // is not changed.
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace korvel
