// FakeSiteFetcher: the SiteFetcher of the resolver logic tests. Answers come
// from tables keyed by the full URL (unknown URLs answer 404 with a null body,
// or none for fetch_head); a URL can instead be set to fail with an Outcome.
// Every call is recorded with its headers and time-out.
// FixedTokenProvider: a TokenProvider that hands out one fixed token (or none).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
  };

  // A JSON answer with status and headers (lower-case names).
  void answer(const std::string& url, nlohmann::json value, std::uint16_t status = 200, HeaderTextMap headers = {}) {
    json_[url] = JsonResponse{std::move(value), std::move(headers), status};
  }
  void fail(const std::string& url, Outcome outcome) { failures_.insert_or_assign(url, std::move(outcome)); }
  void head(const std::string& url, std::optional<HeadInfo> info) { heads_[url] = std::move(info); }

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.url);
    return out;
  }

  Task<Result<JsonResponse>> get_json(const std::string& url, const HeaderTextMap& headers,
                                      std::chrono::nanoseconds timeout) const override {
    calls_.push_back({"get_json", url, headers, timeout});
    if (auto f = failures_.find(url); f != failures_.end()) co_return f->second;
    if (auto it = json_.find(url); it != json_.end()) co_return it->second;
    JsonResponse missing;
    missing.status = 404;
    co_return missing;
  }

  Task<Result<std::optional<HeadInfo>>> fetch_head(const std::string& url, const HeaderTextMap& headers,
                                                   std::chrono::nanoseconds timeout) const override {
    calls_.push_back({"fetch_head", url, headers, timeout});
    if (auto f = failures_.find(url); f != failures_.end()) co_return f->second;
    Result<std::optional<HeadInfo>> out{std::optional<HeadInfo>()};
    if (auto it = heads_.find(url); it != heads_.end()) out = Result<std::optional<HeadInfo>>(it->second);
    co_return out;
  }

 private:
  std::map<std::string, JsonResponse> json_;
  std::map<std::string, Outcome> failures_;
  std::map<std::string, std::optional<HeadInfo>> heads_;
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
