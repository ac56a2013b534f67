/*
 * Turns a Homebrew reference into one downloadable bottle. resolve_brew_bottle reduces the text to
 * a formula name, fetches the formula's JSON, picks a bottle tag for the resolver's system and
 * builds the target from that tag's entry. When the bottle URL names the registry host, a second
 * step fetches a pull token and probes the URL, which may replace the target's URL, headers and
 * size. Transport errors are passed on unchanged, while an answer without a usable bottle becomes
 * the "No pre-built bottles" failure.
 */
#include "net/sites/brew.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/host_platform.h"
#include "events/secret_registry.h"
#include "core/regex.h"
#include "net/sites/artifact_name.h"
#include "core/url.h"

namespace korvel {

namespace {

using nlohmann::json;

constexpr std::string_view kFormulaSiteHost = "formulae.brew.sh";
constexpr std::string_view kBrewPrefixes[] = {"brew:", "brew/", "homebrew:", "homebrew/"};

// macOS release names by major version, newest first.
struct MacosNames {
  // Both ends are inclusive. The 15 to 25 row spans the gap in Apple's numbering, which went from
  // 15 straight to 26.
  std::uint32_t first, last;
  std::string_view names[3];
};
constexpr MacosNames kMacosNames[] = {
    {12, 12, {"monterey", "big_sur", "catalina"}},  {13, 13, {"ventura", "monterey", "big_sur"}},
    {14, 14, {"sonoma", "ventura", "monterey"}},    {15, 25, {"sequoia", "sonoma", "ventura"}},
    {26, 26, {"tahoe", "sequoia", "sonoma"}},       {27, 27, {"golden_gate", "tahoe", "sequoia"}},
};
// Used for a major version outside every row, such as 11 or 28.
constexpr std::string_view kDefaultMacosNames[] = {"sequoia", "sonoma", "ventura"};

std::span<const std::string_view> macos_names(std::uint32_t major) {
  for (const MacosNames& row : kMacosNames) {
    if (major >= row.first && major <= row.last) return row.names;
  }
  return kDefaultMacosNames;
}

Outcome no_bottles(std::string_view formula) {
  return Outcome::failure(fmt::format("No pre-built bottles available for {}", formula));
}

// The "host[:port]" of a base URL such as "https://ghcr.io".
std::string_view base_authority(std::string_view base) {
  const std::size_t scheme = base.find("://");
  if (scheme != std::string_view::npos) base.remove_prefix(scheme + 3);
  return base.substr(0, base.find('/'));
}

std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Escaping every character that is not an ASCII letter or digit keeps the dot of "ghcr.io"
    // from matching any character.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The registry repository of a bottle URL, else the core repository of the formula.
std::string registry_repository(std::string_view url, std::string_view host, std::string_view formula) {
  // Needs at least two path segments between "/v2/" and "/blobs/":
  // ".../v2/homebrew/core/jq/blobs/..." yields "homebrew/core/jq".
  auto pattern = Regex::compile(regex_escape(host) + "/v2/([^/]+/[^/]+(?:/[^/]+)*)/blobs/");
  if (pattern) {
    if (auto m = pattern->search(url)) return std::string(*m->group(1));
  }
  std::string repository = "homebrew/core/" + std::string(formula);
  std::replace(repository.begin() + 14, repository.end(), '@', '/');
  return repository;
}

// The bottle tag: the preferred one, a candidate for the platform, or (off
// Linux) the smallest tag the formula has.
std::optional<std::string> choose_tag(const BrewResolver& r, const json& files) {
  // A preferred tag the formula lacks is not an error; the choice falls through to the platform's
  // candidates.
  if (r.preferred_tag && files.contains(*r.preferred_tag)) return r.preferred_tag;
  if (auto tag = pick_bottle_file(brew_bottle_tags(r.os, r.arch, r.macos_major), files)) return tag;
  if (names_linux(r.os)) return std::nullopt;  // another system's or processor's bottle cannot run here
  // Relies on files not being empty, which bottle_files guarantees by returning null for an empty
  // object.
  return files.begin().key();               // members are kept in byte order
}

// The pointer leads into doc, so doc must outlive it. Each level is type-checked because the JSON
// comes from the network, and a wrong shape counts as having no bottles.
const json* bottle_files(const json& doc) {
  auto bottle = doc.find("bottle");
  if (bottle == doc.end() || !bottle->is_object()) return nullptr;
  auto stable = bottle->find("stable");
  if (stable == bottle->end() || !stable->is_object()) return nullptr;
  auto files = stable->find("files");
  if (files == stable->end() || !files->is_object() || files->empty()) return nullptr;
  return &*files;
}

std::string stable_version(const json& doc) {
  auto versions = doc.find("versions");
  if (versions == doc.end() || !versions->is_object()) return {};
  auto stable = versions->find("stable");
  return stable != versions->end() && stable->is_string() ? stable->get<std::string>() : std::string();
}

std::string string_or_empty(const json& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Asks the registry for an anonymous pull token and probes the bottle with it;
// the target keeps the bottle URL without credentials when there is no token.
Task<Status> resolve_registry_bottle(const BrewResolver& r, std::string_view formula, std::chrono::nanoseconds timeout,
                                     ResolvedTarget& target) {
  const std::string host(base_authority(r.registry_base));
  const std::string token_url = fmt::format("{}/token?service={}&scope=repository:{}:pull", r.registry_base, host,
                                            registry_repository(target.url, host, formula));
  const HeaderTextMap no_headers;
  Result<JsonResponse> answer = co_await r.fetcher->get_json(token_url, no_headers, timeout);
  if (!answer) co_return std::move(answer).error();
  // A status other than 200 and a missing token end alike: success, with the target left as it
  // was.
  const std::string token = answer->status == 200 ? string_or_empty(answer->value, "token") : std::string();
  if (token.empty()) co_return Status();

  // Registered before the token is put into a header or sent with a request.
  register_secret(token);
  HeaderTextMap headers;
  headers["Authorization"] = fmt::format("Bearer {}", token);
  Result<std::optional<HeadInfo>> head = co_await r.fetcher->fetch_head(target.url, headers, timeout);
  if (!head) co_return std::move(head).error();
  // Without head information the original URL stays and the target carries the token header, so
  // the download itself can authenticate.
  if (!head->has_value()) {
    target.headers = std::move(headers);
    co_return Status();
  }
  HeadInfo& info = **head;
  // URL and headers are replaced together, because both describe the same final request; the token
  // header built above is not kept separately.
  target.url = std::move(info.final_url);
  target.headers = std::move(info.headers);
  target.size = info.content_length;
  co_return Status();
}

}  // namespace

std::string parse_brew_target(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  const std::string lower = ascii_lower(t);
  for (std::string_view prefix : kBrewPrefixes) {
    // Prefixes match in any case, but the name is cut from the original text after its first ":"
    // or "/": "Brew:jq" gives "jq" and "homebrew/core/jq" gives "core/jq".
    if (lower.starts_with(prefix)) return std::string(trim_unicode(t.substr(t.find_first_of(":/") + 1)));
  }
  const std::string site(kFormulaSiteHost);
  if (lower.find(site + "/formula/") == std::string::npos && lower.find(site + "/api/formula/") == std::string::npos) {
    return std::string(t);
  }
  const auto pieces = url_path_pieces(t);
  if (!pieces) return std::string(t);
  for (std::string name : *pieces) {
    // The first piece that is neither "api" nor "formula" is the name, so "/api/formula/jq.json"
    // and "/formula/jq" both give "jq".
    if (name == "api" || name == "formula") continue;
    for (std::size_t at; (at = name.find(".json")) != std::string::npos;) name.erase(at, 5);
    return name;
  }
  return std::string(t);
}

// The order is the preference, since pick_bottle_file takes the first tag present. For darwin,
// arm64 and 14 it is arm64_sonoma, arm64_ventura, arm64_monterey, all.
std::vector<std::string> brew_bottle_tags(std::string_view os, std::string_view arch, std::uint32_t macos_major) {
  const std::string lower_arch = ascii_lower(arch);
  // Any processor that is not Arm counts as x86_64 here; the Linux branch therefore checks
  // lower_arch again, and an i686 Linux machine is left with "all" alone.
  const std::string_view processor = lower_arch == "aarch64" || lower_arch == "arm64" ? "arm64" : "x86_64";
  std::vector<std::string> tags;
  if (os == "darwin") {
    for (std::string_view name : macos_names(macos_major)) {
      if (processor == "arm64") {
        tags.push_back(fmt::format("arm64_{}", name));
      } else {
        tags.emplace_back(name);
        tags.push_back(fmt::format("x86_64_{}", name));
      }
    }
  } else if (names_linux(os) && (processor == "arm64" || lower_arch == "x86_64" || lower_arch == "amd64")) {
    tags.push_back(fmt::format("{}_linux", processor));  // bottles are built for these two only
  }
  tags.emplace_back("all");
  return tags;
}

std::optional<std::string> pick_bottle_file(std::vector<std::string> candidates, const json& files) {
  for (std::string& tag : candidates) {
    if (files.is_object() && files.contains(tag)) return std::move(tag);
  }
  return std::nullopt;
}

std::string encode_formula_name(std::string_view formula) {
  std::string out;
  // Read as unsigned so that a byte above 0x7F formats as two hex digits. "gtk+3" becomes
  // "gtk%2B3", and "/" becomes "%2F", keeping the name a single path segment.
  for (unsigned char c : formula) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// target is taken by value so it survives suspension; resolver is a reference and must outlive the
// task.
Task<Result<std::vector<ResolvedTarget>>> resolve_brew_bottle(std::string target, const BrewResolver& resolver,
                                                              std::chrono::nanoseconds timeout) {
  const std::string formula = parse_brew_target(target);
  const std::string url = fmt::format("{}/api/formula/{}.json", resolver.formula_api_base, encode_formula_name(formula));
  const HeaderTextMap no_headers;
  Result<JsonResponse> answer = co_await resolver.fetcher->get_json(url, no_headers, timeout);
  if (!answer) co_return std::move(answer).error();
  // doc, files and entry all refer into answer, which has to stay alive and unchanged until the
  // target is built.
  const json& doc = answer->value;
  if (answer->status != 200 || !doc.is_object()) co_return no_bottles(formula);
  const json* files = bottle_files(doc);
  if (!files) co_return no_bottles(formula);
  const std::optional<std::string> tag = choose_tag(resolver, *files);
  if (!tag) co_return no_bottles(formula);

  // The const operator[] requires an existing key; every tag choose_tag returns was found in this
  // object.
  const json& entry = (*files)[*tag];
  ResolvedTarget bottle;
  bottle.kind = TargetKind::Brew;
  bottle.url = string_or_empty(entry, "url");
  // leaf_filename drops any path in the formula, so "core/jq" at version 1.7 with tag "all" is
  // stored as "jq-1.7.all.bottle.tar.gz".
  bottle.filename = leaf_filename(fmt::format("{}-{}.{}.bottle.tar.gz", formula, stable_version(doc), *tag));
  if (std::string sha = string_or_empty(entry, "sha256"); !sha.empty()) bottle.digest = "sha256:" + sha;

  const std::string host(base_authority(resolver.registry_base));
  // A bottle hosted elsewhere skips the token step and keeps its URL without added headers or a
  // size.
  if (!bottle.url.empty() && bottle.url.find(host) != std::string::npos) {
    Status probed = co_await resolve_registry_bottle(resolver, formula, timeout, bottle);
    if (!probed) co_return std::move(probed).error();
  }
  co_return std::vector<ResolvedTarget>{std::move(bottle)};
}

}  // namespace korvel
