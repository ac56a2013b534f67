/*
 * Wraps PCRE2 compilation and matching. Regex::compile makes a shared compiled pattern, search and
 * full_match run it through match_at, and find_all repeats search along the subject. Each
 * RegexMatch is handed the pattern as well as its spans, because named needs it to turn a group
 * name into a number. LazyRegex puts compilation off until the first get.
 */
#include "core/regex.h"

// Must stand before the include: it maps the unsuffixed PCRE2 names to the 8-bit library, so
// lengths and offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace korvel {
namespace {

const pcre2_code* as_code(const std::shared_ptr<const void>& p) {
  return static_cast<const pcre2_code*>(p.get());
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// Runs one match at `start`; fills `groups` on success.
bool match_at(const std::shared_ptr<const void>& code, std::string_view subject, std::size_t start,
              std::uint32_t options, std::vector<std::optional<RegexMatch::Span>>& groups) {
  // Sized from the pattern, so every group has a slot; the deleter frees the block on each return
  // path.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(as_code(code), nullptr));
  if (!data) return false;
  int rc = pcre2_match(as_code(code), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       start, options, data.get(), nullptr);
  // Negative covers "no match" and matching errors such as an exceeded limit; callers see both as
  // no match.
  if (rc < 0) return false;
  std::uint32_t count = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  std::uint32_t capture_count = 0;
  pcre2_pattern_info(as_code(code), PCRE2_INFO_CAPTURECOUNT, &capture_count);
  // One more than the captures, for the whole match at index 0. With "(a)|(b)" on "b", groups 0
  // and 2 hold [0,1) and group 1 stays empty.
  groups.assign(capture_count + 1, std::nullopt);
  for (std::uint32_t i = 0; i < count && i <= capture_count; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    groups[i] = RegexMatch::Span{ov[2 * i], ov[2 * i + 1]};
  }
  return true;
}

}  // namespace

std::optional<RegexMatch::Span> RegexMatch::span(std::size_t i) const {
  if (i >= groups_.size()) return std::nullopt;
  return groups_[i];
}

std::optional<std::string_view> RegexMatch::group(std::size_t i) const {
  auto s = span(i);
  if (!s) return std::nullopt;
  return subject_.substr(s->begin, s->end - s->begin);
}

std::optional<std::string_view> RegexMatch::named(std::string_view name) const {
  // PCRE2 wants a zero-terminated name, which a string_view does not promise.
  std::string key(name);
  int n = pcre2_substring_number_from_name(as_code(code_), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (n < 0) return std::nullopt;
  return group(static_cast<std::size_t>(n));
}

Result<Regex> Regex::compile(std::string_view pattern, std::uint32_t flags) {
  std::uint32_t options = 0;
  if (flags & CaseInsensitive) options |= PCRE2_CASELESS;
  if (flags & Extended) options |= PCRE2_EXTENDED;
  // Invalid UTF-8 in a subject is matched around instead of failing the call, and \w and \d follow
  // Unicode properties.
  if (flags & Utf) options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(error, buf, sizeof buf);
    return Outcome::usage(fmt::format("invalid regular expression at offset {}: {}", offset,
                                      reinterpret_cast<const char*>(buf)));
  }
  // The holder is typed void, so it needs this deleter to release the code with the last owner.
  std::shared_ptr<const void> holder(code, [](const void* p) {
    pcre2_code_free(static_cast<pcre2_code*>(const_cast<void*>(p)));
  });
  return Regex(std::move(holder), std::string(pattern));
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  // A start equal to the size is allowed, since an empty match can lie there. The whole subject is
  // passed with an offset, so lookbehind sees earlier text and spans count from its beginning.
  if (start > subject.size()) return std::nullopt;
  std::vector<std::optional<RegexMatch::Span>> groups;
  if (!match_at(code_, subject, start, 0, groups)) return std::nullopt;
  return RegexMatch(subject, std::move(groups), code_);
}

// The end anchor makes PCRE2 try other alternatives: "a|ab" matches all of "ab" instead of
// stopping at "a".
bool Regex::full_match(std::string_view subject) const {
  std::vector<std::optional<RegexMatch::Span>> groups;
  // Anchored at the start; the end must be reached by the match itself.
  if (!match_at(code_, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, groups)) return false;
  return true;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = search(subject, pos);
    if (!m) break;
    auto whole = *m->span(0);
    // An empty match moves on by one, or the loop would never end: "a*" on "baa" gives [0,0),
    // [1,3) and [3,3).
    pos = whole.end > whole.begin ? whole.end : whole.end + 1;
    out.push_back(std::move(*m));
  }
  return out;
}

const Regex& LazyRegex::get() const {
  // Concurrent first callers wait for one compilation. A bad pattern ends the process, so a
  // returned reference is always to a compiled regex.
  std::call_once(once_, [this] {
    auto r = Regex::compile(pattern_, flags_);
    if (!r) {
      std::fprintf(stderr, "%s\n", failure_message_);
      std::abort();
    }
    compiled_.emplace(std::move(r).value());
  });
  return *compiled_;
}

}  // namespace korvel
