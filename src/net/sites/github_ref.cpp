#include "net/sites/github_ref.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/regex.h"

namespace korvel {
namespace {

#define KRV_WEB R"(github\.com)"

const LazyRegex kGistRegex{R"(gist\.github\.com/([^/]+)/([a-f0-9]+))", "gist regex must compile"};
const LazyRegex kAssetRegex{KRV_WEB R"(/([^/]+)/([^/]+)/releases/download/([^/]+)/(.+))", "asset regex must compile"};
// The trailing "$" keeps deeper paths out, so "/releases/download/..." does not match here. Group
// 3 is set by the "/tag/" form alone; "/releases" and "/releases/latest" leave it unset.
const LazyRegex kReleaseRegex{KRV_WEB R"(/([^/]+)/([^/]+)/releases(?:/tag/([^/?#]+)|/latest)?(?:/)?(?:\?[^#]*)?(?:#.*)?$)",
                              "release regex must compile"};
// The ref is a single path segment and the rest is the path: "/o/r/blob/v1/src/a.c" gives "v1" and
// "src/a.c".
const LazyRegex kBlobRegex{KRV_WEB R"(/([^/]+)/([^/]+)/blob/([^/]+)/(.+))", "blob regex must compile"};
const LazyRegex kRawRegex{R"(raw\.githubusercontent\.com/([^/]+)/([^/]+)/([^/]+)/(.+))", "raw regex must compile"};
const LazyRegex kTreeRegex{KRV_WEB R"(/([^/]+)/([^/]+)/tree/([^/]+)/(.+))", "tree regex must compile"};
// The repo group is lazy so that the optional ".git" falls outside it: "github.com/o/r.git" gives
// "r".
const LazyRegex kRepoRegex{KRV_WEB R"(/([^/]+)/([^/?#]+?)(?:\.git)?(?:/)?(?:\?[^#]*)?(?:#.*)?$)", "repo regex must compile"};
const LazyRegex kBareRepoRegex{R"(^([A-Za-z0-9_-]+)/([A-Za-z0-9_-]+)$)", "bare repo regex must compile"};

#undef KRV_WEB

std::string group(const RegexMatch& m, std::size_t i) { return std::string(m.group(i).value_or("")); }

// The last "/" segment of the path before its first "?"; a fragment stays.
std::string raw_filename(std::string_view path) {
  // The query goes first, since it may hold a "/" itself: "a/b.txt?x=c/d" gives "b.txt".
  path = path.substr(0, path.find('?'));
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

GithubRef::Raw raw_ref(std::string owner, std::string repo, std::string ref, std::string path, std::string url) {
  // Taken before path is moved into the result.
  std::string filename = raw_filename(path);
  return {std::move(owner), std::move(repo), std::move(ref), std::move(path), std::move(url), std::move(filename)};
}

// "gh:" and "github:" shorthands with at least one "/": Repo of the lower-cased names.
std::optional<GithubRef> parse_shorthand(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string_view rest;
  if (lower.starts_with("gh:")) {
    rest = std::string_view(lower).substr(3);
  } else if (lower.starts_with("github:")) {
    rest = std::string_view(lower).substr(7);
  } else {
    return std::nullopt;
  }
  rest = trim_unicode(rest);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string owner(rest.substr(0, slash));
  std::string_view tail = rest.substr(slash + 1);
  // Anything past a second "/" is dropped: "gh:Foo/Bar/baz" gives "foo" and "bar".
  std::string repo(tail.substr(0, tail.find('/')));
  std::string url = canonical_repo_url(owner, repo);
  return GithubRef{GithubRef::Repo{std::move(owner), std::move(repo), std::move(url)}};
}

std::optional<GithubRef> parse_by_pattern(const std::string& text) {
  // Must come before the repo pattern, which also finds "github.com/user/id" inside a gist URL.
  if (auto m = kGistRegex->search(text)) return GithubRef{GithubRef::Gist{group(*m, 1), group(*m, 2), text}};
  if (auto m = kAssetRegex->search(text)) {
    std::string file = group(*m, 4);
    file = file.substr(0, file.find('?'));
    return GithubRef{GithubRef::Asset{group(*m, 1), group(*m, 2), group(*m, 3), std::move(file), text}};
  }
  if (auto m = kReleaseRegex->search(text)) {
    std::string tag = m->group(3) ? group(*m, 3) : std::string("latest");
    return GithubRef{GithubRef::Release{group(*m, 1), group(*m, 2), std::move(tag), text}};
  }
  if (auto m = kBlobRegex->search(text)) {
    // A blob address is the HTML page, so the raw-content address is built from its four parts.
    std::string url = fmt::format("https://raw.githubusercontent.com/{}/{}/{}/{}", group(*m, 1), group(*m, 2),
                                  group(*m, 3), group(*m, 4));
    return GithubRef{raw_ref(group(*m, 1), group(*m, 2), group(*m, 3), group(*m, 4), std::move(url))};
  }
  if (auto m = kRawRegex->search(text)) {
    return GithubRef{raw_ref(group(*m, 1), group(*m, 2), group(*m, 3), group(*m, 4), text)};
  }
  if (auto m = kTreeRegex->search(text)) {
    return GithubRef{GithubRef::Tree{group(*m, 1), group(*m, 2), group(*m, 3), group(*m, 4), text}};
  }
  for (const LazyRegex* repo_pattern : {&kRepoRegex, &kBareRepoRegex}) {
    if (auto m = (*repo_pattern)->search(text)) {
      std::string repo = group(*m, 2);
      // The bare pattern admits no dot and the lazy group sheds one suffix, so this acts on a
      // doubled one: "r.git.git" gives "r".
      if (repo.ends_with(".git")) repo.resize(repo.size() - 4);
      std::string url = canonical_repo_url(group(*m, 1), repo);
      return GithubRef{GithubRef::Repo{group(*m, 1), std::move(repo), std::move(url)}};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string canonical_repo_url(std::string_view owner, std::string_view repo) {
  return fmt::format("https://github.com/{}/{}", owner, repo);
}

GithubRef parse_github_url(std::string_view input) {
  const std::string text(trim_unicode(input));
  if (auto shorthand = parse_shorthand(text)) return *shorthand;
  if (auto parsed = parse_by_pattern(text)) return *parsed;
  return GithubRef{GithubRef::Other{text}};
}

}  // namespace korvel
