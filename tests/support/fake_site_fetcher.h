// A SiteFetcher that answers from tables instead of the network, for the logic
// tests of the site resolvers. Every call is recorded with the secrets that
// were registered when it was made, so tests can tell a token was masked
// before it went out.
//
// A URL without an entry answers like a server that has nothing there:
// get_json with status 404 and a null value, fetch_head with none.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/secret_registry.h"
#include "net/sites/site_fetcher.h"

namespace korvel::test {

class FakeSiteFetcher final : public SiteFetcher {
 public:
  struct Call {
    std::string operation;  // "get_json" or "fetch_head"
    std::string url;
    HeaderTextMap headers;
    std::chrono::nanoseconds timeout{};
    std::vector<std::string> secrets;  // registered when the call was made
  };

  void serve_json(const std::string& url, nlohmann::json value, std::uint16_t status = 200) {
    json_[url] = JsonResponse{std::move(value), {}, status};
  }
  void fail_json(const std::string& url, Outcome error) { json_[url] = std::move(error); }

  // The probe answer for `url`; a request without every `required` header gets
  // none, as a registry answering 401 gives.
  void serve_head(const std::string& url, std::optional<HeadInfo> answer, HeaderTextMap required = {}) {
    head_[url] = HeadEntry{std::move(answer), std::move(required)};
  }
  void fail_head(const std::string& url, Outcome error) { head_failures_[url] = std::move(error); }

  const std::vector<Call>& calls() const { return calls_; }

  Task<Result<JsonResponse>> get_json(const std::string& url, const HeaderTextMap& headers,
                                      std::chrono::nanoseconds timeout) const override {
    record("get_json", url, headers, timeout);
    auto it = json_.find(url);
    if (it == json_.end()) co_return JsonResponse{nullptr, {}, 404};
    if (const auto* error = std::get_if<Outcome>(&it->second)) co_return *error;
    co_return std::get<JsonResponse>(it->second);
  }

  Task<Result<std::optional<HeadInfo>>> fetch_head(const std::string& url, const HeaderTextMap& headers,
                                                   std::chrono::nanoseconds timeout) const override {
    record("fetch_head", url, headers, timeout);
    if (auto failure = head_failures_.find(url); failure != head_failures_.end()) co_return failure->second;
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

  std::map<std::string, std::variant<JsonResponse, Outcome>> json_;
  std::map<std::string, HeadEntry> head_;
  std::map<std::string, Outcome> head_failures_;
  mutable std::vector<Call> calls_;
};

}  // namespace korvel::test
