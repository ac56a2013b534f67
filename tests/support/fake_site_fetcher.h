// FakeSiteFetcher: the SiteFetcher of the resolver logic tests. Answers come
// from tables keyed by the full URL; a URL without an entry answers like a
// server that has nothing there (get_json: status 404 and a null value,
// fetch_head: none), and a URL can instead be set to fail with an Outcome.
// Every call is recorded with its headers, its time-out and the secrets that
// were registered when it was made, so tests can tell a token was masked
// before it went out.
// FixedTokenProvider: a TokenProvider that hands out one fixed token (or none).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/secret_registry.h"
#include "events/token_provider.h"
#include "net/sites/site_fetcher.h"

namespace korvel::test {

class FakeSiteFetcher final : public SiteFetcher {
 public:
  struct Call {
    std::string operation;  // "get_json" or "fetch_head"
    std::string url;
    HeaderTextMap headers;
    std::chrono::nanoseconds timeout{0};
    std::vector<std::string> secrets;  // registered when the call was made
  };

  // A JSON answer with its status and headers (lower-case names).
  void serve_json(const std::string& url, nlohmann::json value, std::uint16_t status = 200,
                  HeaderTextMap headers = {}) {
    json_[url] = JsonResponse{std::move(value), std::move(headers), status};
  }
  // The probe answer for `url`; a request without every `required` header gets
  // none, as a registry answering 401 gives.
  void serve_head(const std::string& url, std::optional<HeadInfo> answer, HeaderTextMap required = {}) {
    head_[url] = HeadEntry{std::move(answer), std::move(required)};
  }
  // Answers get_json for URLs without a table entry (nullopt: as without an
  // entry): documents made on demand, such as an endless walk.
  void serve_json_by(std::function<std::optional<JsonResponse>(const std::string& url)> make) {
    make_json_ = std::move(make);
  }
  // Both operations on `url` fail with `error`.
  void fail(const std::string& url, Outcome error) { failures_.insert_or_assign(url, std::move(error)); }

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.url);
    return out;
  }

  Task<Result<JsonResponse>> get_json(const std::string& url, const HeaderTextMap& headers,
                                      std::chrono::nanoseconds timeout) const override {
    record("get_json", url, headers, timeout);
    if (auto f = failures_.find(url); f != failures_.end()) co_return f->second;
    auto it = json_.find(url);
    if (it != json_.end()) co_return it->second;
    if (make_json_) {
      if (std::optional<JsonResponse> made = make_json_(url)) co_return std::move(*made);
    }
    co_return JsonResponse{nullptr, {}, 404};
  }

  Task<Result<std::optional<HeadInfo>>> fetch_head(const std::string& url, const HeaderTextMap& headers,
                                                   std::chrono::nanoseconds timeout) const override {
    record("fetch_head", url, headers, timeout);
    if (auto f = failures_.find(url); f != failures_.end()) co_return f->second;
    co_return head_answer(url, headers);
  }

 private:
  struct HeadEntry {
    std::optional<HeadInfo> answer;
    HeaderTextMap required;
  };

  std::optional<HeadInfo> head_answer(const std::string& url, const HeaderTextMap& headers) const {
    auto it = head_.find(url);
    if (it == head_.end()) return std::nullopt;
    for (const auto& [name, value] : it->second.required) {
      auto sent = headers.find(name);
      if (sent == headers.end() || sent->second != value) return std::nullopt;
    }
    return it->second.answer;
  }

  void record(const char* operation, const std::string& url, const HeaderTextMap& headers,
              std::chrono::nanoseconds timeout) const {
    calls_.push_back(Call{operation, url, headers, timeout, registered_secrets_snapshot()});
  }

  std::map<std::string, JsonResponse> json_;
  std::function<std::optional<JsonResponse>(const std::string&)> make_json_;
  std::map<std::string, HeadEntry> head_;
  std::map<std::string, Outcome> failures_;
  mutable std::vector<Call> calls_;
};

class FixedTokenProvider final : public TokenProvider {
 public:
  explicit FixedTokenProvider(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}
  std::optional<std::string> lookup_token(TokenKind) override { return token_; }
  void remember_token(std::string_view) override {}

 private:
  std::optional<std::string> token_;
};

}  // namespace korvel::test
