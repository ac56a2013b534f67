/*
 * Finds the provider name by asking the cache first and then three lookup tiers in a fixed order,
 * stopping at the first usable name. Each tier turns fetched text into a candidate and hands it to
 * accept, the one place that normalises, filters and caches a name. A failed fetch, a reply of the
 * wrong shape and a rejected name all come back as nullopt, which moves detect_isp on to the next
 * tier. Callers share the cache entry under a mutex that is not held during a fetch, so two
 * concurrent callers may both look up, and the later store wins.
 */
#include "net/isp.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/outside_json.h"
#include "core/text.h"
#include "net/blocking_fetch.h"

namespace korvel {
namespace {

constexpr std::chrono::milliseconds kLookupCap{2000};
constexpr std::chrono::milliseconds kAutoTimeout{2500};

// Strips white space, double quotes and single quotes, in any mix, from both ends.
std::string_view trim_spaces_and_quotes(std::string_view s) {
  // Taking off a quote can bare a blank and the reverse, so the passes repeat until one removes no
  // quote. For "' Acme '" the first pass takes the double quotes, the second the single ones, and
  // the third trims the blanks and returns Acme.
  for (;;) {
    s = trim_unicode(s);
    bool changed = false;
    if (!s.empty() && (s.front() == '"' || s.front() == '\'')) {
      s.remove_prefix(1);
      changed = true;
    }
    // Emptiness is tested again because a text of one lone quote has just lost it at the front.
    if (!s.empty() && (s.back() == '"' || s.back() == '\'')) {
      s.remove_suffix(1);
      changed = true;
    }
    if (!changed) return s;
  }
}

bool is_isp_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<nlohmann::json> fetch_json(const IspLookup& lookup, std::string_view url,
                                         std::chrono::milliseconds t) {
  auto text = lookup.fetch_text(url, t);
  if (!text) return std::nullopt;
  return read_outside_json(*text);
}

// get<std::string> throws on another JSON type, so the type is tested first. A number or null
// becomes "", which accept turns down.
std::string text_or_empty(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// Normalises a candidate; a usable name is cached and returned.
std::optional<std::string> accept(const IspLookup& lookup, std::string_view candidate) {
  // Normalising comes before the test so that a placeholder behind a network number is caught:
  // "AS64500 Unknown" becomes "Unknown" and is rejected, not cached.
  std::string name = normalize_isp_name(candidate);
  if (!is_usable_isp_name(name)) return std::nullopt;
  lookup.cache->store(name, lookup.clock->steady_now());
  return name;
}

std::optional<std::string> tier_ip_info(const IspLookup& lookup, std::chrono::milliseconds t) {
  auto reply = fetch_json(lookup, lookup.endpoints.ip_info_url, t);
  if (!reply || !reply->is_object()) return std::nullopt;
  auto status = reply->find("status");
  if (status == reply->end() || !status->is_string() || status->get<std::string>() != "success") {
    return std::nullopt;
  }
  auto isp = reply->find("isp");
  // "org" is consulted when the key "isp" is absent. An "isp" that is present but not a string
  // gives an empty candidate, and the tier ends there.
  std::string candidate = isp != reply->end() ? text_or_empty(*isp) : text_or_empty(reply->value("org", nlohmann::json()));
  return accept(lookup, candidate);
}

std::optional<std::string> tier_ip_info_secure(const IspLookup& lookup, std::chrono::milliseconds t) {
  auto reply = fetch_json(lookup, lookup.endpoints.ip_info_secure_url, t);
  // value() throws on JSON that is not an object, so this test has to stay ahead of it.
  if (!reply || !reply->is_object()) return std::nullopt;
  return accept(lookup, text_or_empty(reply->value("org", nlohmann::json())));
}

// The value of the first "ip=" line of a trace page, trimmed.
std::optional<std::string> trace_address(std::string_view page) {
  // The first "ip=" line decides, even when its value is blank. A last line without a newline is
  // still read, since substr with npos takes the rest of the page.
  while (!page.empty()) {
    std::size_t nl = page.find('\n');
    std::string_view line = page.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 3) == "ip=") {
      std::string_view value = trim_unicode(line.substr(3));
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    if (nl == std::string_view::npos) break;
    page.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::optional<std::string> tier_rdap(const IspLookup& lookup, std::chrono::milliseconds t) {
  auto page = lookup.fetch_text(lookup.endpoints.trace_url, t);
  if (!page) return std::nullopt;
  auto address = trace_address(*page);
  if (!address) return std::nullopt;
  // The second request needs the address from the first, and both get the full t, so this tier can
  // take twice as long as the others.
  auto record = fetch_json(lookup, lookup.endpoints.rdap_base + fmt::format("/ip/{}", *address), t);
  if (!record) return std::nullopt;
  return accept(lookup, rdap_network_name(*record));
}

// A vCard "fn" item: ["fn", {...}, "text", "Name"].
std::optional<std::string> vcard_full_name(const nlohmann::json& entity) {
  if (!entity.is_object()) return std::nullopt;
  auto vcard = entity.find("vcardArray");
  if (vcard == entity.end() || !vcard->is_array() || vcard->size() < 2 || !(*vcard)[1].is_array()) {
    return std::nullopt;
  }
  for (const auto& item : (*vcard)[1]) {
    // The length is tested before the indexed reads because operator[] on a const JSON array does
    // not check bounds.
    if (item.is_array() && item.size() >= 4 && item[0].is_string() && item[0].get<std::string>() == "fn" &&
        item[3].is_string()) {
      return std::string(trim_unicode(item[3].get<std::string>()));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> IspCache::fresh(Time now) const {
  std::lock_guard lock(mutex_);
  if (!entry_) return std::nullopt;
  // The cast drops the fraction: an entry 299.9 s old counts as 299 and is still fresh, while one
  // of exactly 300 s is stale.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry_->stored_at);
  if (age >= kLifetime) return std::nullopt;
  return entry_->name;
}

void IspCache::store(std::string name, Time now) {
  std::lock_guard lock(mutex_);
  entry_ = Entry{now, std::move(name)};
}

IspCache& IspCache::process() {
  static IspCache cache;
  return cache;
}

std::optional<std::string> fetch_text_for_isp(std::string_view url, std::chrono::milliseconds timeout) {
  return fetch_text_blocking(url, timeout);
}

std::string resolve_isp_option(std::string_view configured) {
  return resolve_isp_option(configured, IspLookup{});
}

std::string resolve_isp_option(std::string_view configured, const IspLookup& lookup) {
  std::string_view trimmed = trim_unicode(configured);
  if (trimmed.size() == 4 && iequals_ascii(trimmed, "auto")) return detect_isp(kAutoTimeout, lookup);
  return std::string(trimmed);
}

std::string detect_isp(std::chrono::milliseconds timeout) {
  return detect_isp(timeout, IspLookup{});
}

std::string detect_isp(std::chrono::milliseconds timeout, const IspLookup& lookup) {
  if (auto cached = lookup.cache->fresh(lookup.clock->steady_now())) return *cached;
  // The cap applies to a single fetch, not to the whole detection: the 2500 ms of "auto" become
  // 2000 ms here.
  const auto t = std::min(timeout, kLookupCap);
  if (auto name = tier_ip_info(lookup, t)) return *name;
  if (auto name = tier_ip_info_secure(lookup, t)) return *name;
  if (auto name = tier_rdap(lookup, t)) return *name;
  return std::string(kUnknownIsp);
}

std::string normalize_isp_name(std::string_view text) {
  std::string_view s = trim_unicode(text);
  // The digit is required so that a name such as "Aspen Net" keeps its first letters. In "AS64500
  // - Acme" the digits end at index 7, the blank, dash and blank at 10, and "Acme" remains. A bare
  // "AS64500" leaves "", which is not usable.
  if (s.size() >= 3 && (s[0] == 'A' || s[0] == 'a') && (s[1] == 'S' || s[1] == 's') && is_digit(s[2])) {
    std::size_t i = 2;
    while (i < s.size() && is_digit(s[i])) ++i;
    while (i < s.size() && is_isp_blank(s[i])) ++i;
    while (i < s.size() && (s[i] == '-' || s[i] == ':' || s[i] == '_')) ++i;
    while (i < s.size() && is_isp_blank(s[i])) ++i;
    s.remove_prefix(i);
  }
  return std::string(trim_spaces_and_quotes(s));
}

bool is_usable_isp_name(std::string_view name) {
  if (name.empty()) return false;
  const std::string lower = ascii_lower(name);
  // Whole names are compared, so "Private Telecom" stays usable.
  return lower != "local" && lower != "unknown" && lower != "private" && lower != "unknown isp";
}

std::string rdap_network_name(const nlohmann::json& record) {
  if (!record.is_object()) return "";
  if (auto entities = record.find("entities"); entities != record.end() && entities->is_array()) {
    for (const auto& entity : *entities) {
      if (auto fn = vcard_full_name(entity)) return *fn;
    }
  }
  if (auto remarks = record.find("remarks");
      remarks != record.end() && remarks->is_array() && !remarks->empty() && (*remarks)[0].is_object()) {
    const auto& first = (*remarks)[0];
    auto desc = first.find("description");
    if (desc != first.end() && desc->is_array() && !desc->empty() && (*desc)[0].is_string()) {
      // The trimmed view points into a temporary string, so it must be copied within this same
      // expression.
      return std::string(trim_unicode((*desc)[0].get<std::string>()));
    }
  }
  auto name = record.find("name");
  return std::string(trim_unicode(name != record.end() ? text_or_empty(*name) : ""));
}

}  // namespace korvel
