// GitHub hosts, source archives and the archive mirror.
#include <fmt/format.h>

#include "core/text.h"
#include "core/filename.h"
#include "net/sites/github.h"
#include "core/url.h"

namespace korvel {
namespace {

// "host:port" of an absolute URL with a host; nullopt otherwise.
std::optional<std::string> authority_of(std::string_view url) {
  UrlParse parsed = parse_absolute_url(url);
  const auto* u = std::get_if<ParsedUrl>(&parsed);
  if (u == nullptr || !u->has_host()) return std::nullopt;
  // Writing out the default port makes an https URL with an explicit 443 equal to one without it.
  // The scheme is not compared, yet plain http still differs through its port.
  return fmt::format("{}:{}", u->host, u->port_or_default());
}

// Compares the whole authority and not a prefix or suffix, so a host that merely contains a GitHub
// name does not match. A relative or hostless URL matches nothing.
bool authority_in(std::string_view url, std::initializer_list<const std::string*> bases, bool with_www) {
  const std::optional<std::string> wanted = authority_of(url);
  if (!wanted) return false;
  for (const std::string* base : bases) {
    std::optional<std::string> a = authority_of(*base);
    if (a && *a == *wanted) return true;
    if (with_www && a && "www." + *a == *wanted) return true;
  }
  return false;
}

std::string strip_leading_v(std::string_view tag) {
  while (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag);
}

ResolvedTarget archive_target(const GithubResolver& resolver, std::string canonical, std::string_view repo,
                              std::string_view label) {
  // A mirror in the settings wins even when it is blank: prefix_mirror_url then gives nullopt, the
  // environment is not consulted, and the canonical URL is used.
  std::optional<std::string> mirrored =
      resolver.archive_mirror ? prefix_mirror_url(canonical, resolver.archive_mirror, resolver.hosts)
                              : mirrored_archive_url(canonical, *resolver.env, resolver.hosts);
  ResolvedTarget t;
  t.url = mirrored.value_or(canonical);
  t.filename = sanitize_filename(fmt::format("{}-{}.zip", repo, label));  // a "/" in a branch stays in the name
  t.headers = site_request_headers(TokenKind::github, *resolver.token_provider);
  // Must follow the uses of canonical above, because the string is moved away here.
  t.headers["x-korvel-canonical-url"] = std::move(canonical);
  t.kind = TargetKind::Github;
  // Tests the URL that will be fetched, not the canonical one, so a mirror on a foreign host does
  // not receive the token.
  if (!resolver.hosts.is_github_host(t.url)) t.headers.erase("Authorization");
  return t;
}

}  // namespace

bool GithubHosts::is_github_host(std::string_view url) const {
  return authority_in(url, {&api_base, &web_base, &archive_base, &raw_base, &gist_base}, true);
}

bool is_github_archive_url(std::string_view url, const GithubHosts& hosts) {
  UrlParse parsed = parse_absolute_url(url);
  const auto* u = std::get_if<ParsedUrl>(&parsed);
  if (u == nullptr || !u->has_host()) return false;
  if (!authority_in(url, {&hosts.web_base, &hosts.archive_base}, true)) return false;
  // Drops the query and fragment, so "/archive/" inside a parameter does not make a URL an
  // archive.
  const std::string_view path = std::string_view(u->path_and_query).substr(0, u->path_and_query.find_first_of("?#"));
  return path.find("/archive/") != std::string_view::npos;
}

std::optional<std::string> prefix_mirror_url(std::string_view url, const std::optional<std::string>& prefix,
                                             const GithubHosts& hosts) {
  // URLs that are not archives are never sent through a mirror, whatever the prefix says.
  if (!is_github_archive_url(url, hosts)) return std::nullopt;
  std::string_view p = prefix ? std::string_view(*prefix) : kBuiltinArchiveMirror;
  if (trim_unicode(p).empty()) return std::nullopt;
  while (p.ends_with('/')) p.remove_suffix(1);
  while (url.starts_with('/')) url.remove_prefix(1);
  // Slashes at the joint were trimmed above, so a prefix with or without a trailing "/" gives the
  // same result. The full URL, scheme included, follows the prefix.
  return fmt::format("{}/{}", p, url);
}

std::optional<std::string> mirrored_archive_url(std::string_view url, const EnvLookup& env,
                                                const GithubHosts& hosts) {
  std::optional<std::string> prefix = env.env_var(kArchiveMirrorVariable);
  // Only an unset variable takes the built-in value; one set to nothing stays empty and turns
  // mirroring off.
  if (!prefix) prefix = std::string(kBuiltinArchiveMirror);
  return prefix_mirror_url(url, prefix, hosts);
}

ResolvedTarget github_archive_target(const GithubResolver& resolver, std::string_view owner, std::string_view repo,
                                     std::string_view branch) {
  // Spelling out refs/heads keeps a branch apart from a tag of the same name.
  std::string canonical = fmt::format("{}/{}/{}/archive/refs/heads/{}.zip", resolver.hosts.web_base, owner, repo, branch);
  return archive_target(resolver, std::move(canonical), repo, branch);
}

ResolvedTarget github_tag_archive_target(const GithubResolver& resolver, std::string_view owner,
                                         std::string_view repo, std::string_view tag) {
  std::string canonical = fmt::format("{}/{}/{}/archive/refs/tags/{}.zip", resolver.hosts.web_base, owner, repo, tag);
  // Only the file name loses the "v"; the URL needs the exact tag. For repo "tool" and tag
  // "v1.2.0" the URL ends in "v1.2.0.zip" and the name is built from "tool-1.2.0.zip".
  return archive_target(resolver, std::move(canonical), repo, strip_leading_v(tag));
}

}  // namespace korvel
