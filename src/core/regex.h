// Regular expressions through PCRE2: a compiled pattern that is shared read-only
// between threads, and a holder that compiles a built-in pattern once, on first use.
//
// Error conventions: Regex::compile returns Result (Usage with the PCRE2 message and
// offset); matching never fails (a PCRE2 matching error reads as "no match").
// A built-in pattern that does not compile is a defect: LazyRegex aborts the
// process with its own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"

namespace korvel {

// One successful match: the byte spans of the whole match (group 0) and of each
// capture group; a group that took no part has no span.
class RegexMatch {
 public:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  RegexMatch(std::string_view subject, std::vector<std::optional<Span>> groups,
             std::shared_ptr<const void> code)
      : subject_(subject), groups_(std::move(groups)), code_(std::move(code)) {}

  // Text of group i (0 is the whole match); nullopt when it took no part.
  std::optional<std::string_view> group(std::size_t i) const;
  // Text of a named group; nullopt when the name is unknown or it took no part.
  std::optional<std::string_view> named(std::string_view name) const;
  std::optional<Span> span(std::size_t i) const;
  std::size_t group_count() const { return groups_.size(); }

 private:
  std::string_view subject_;
  std::vector<std::optional<Span>> groups_;
  std::shared_ptr<const void> code_;  // keeps the pattern alive for name look-ups
};

class Regex {
 public:
  enum Flag : std::uint32_t {
    None = 0,
    CaseInsensitive = 1u << 0,
    Extended = 1u << 1,   // white space and # comments in the pattern are ignored
    Utf = 1u << 2,        // pattern and subject are UTF-8 (invalid subject bytes never match)
  };

  static Result<Regex> compile(std::string_view pattern, std::uint32_t flags = None);

  // Leftmost match at or after byte offset `start`.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  // Whether the whole subject matches.
  bool full_match(std::string_view subject) const;
  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  const std::string& pattern() const { return pattern_; }

 private:
  Regex(std::shared_ptr<const void> code, std::string pattern)
      : code_(std::move(code)), pattern_(std::move(pattern)) {}
  std::shared_ptr<const void> code_;  // pcre2_code_8, freed with the last holder
  std::string pattern_;
};

// A built-in pattern compiled once per process on first use (thread-safe).
// A pattern that fails to compile aborts with `failure_message`.
class LazyRegex {
 public:
  constexpr LazyRegex(const char* pattern, const char* failure_message, std::uint32_t flags = 0)
      : pattern_(pattern), failure_message_(failure_message), flags_(flags) {}
  LazyRegex(const LazyRegex&) = delete;
  LazyRegex& operator=(const LazyRegex&) = delete;

  const Regex& get() const;
  const Regex* operator->() const { return &get(); }

 private:
  const char* pattern_;
  const char* failure_message_;
  std::uint32_t flags_;
  mutable std::once_flag once_;
  mutable std::optional<Regex> compiled_;
};

}  // namespace korvel
